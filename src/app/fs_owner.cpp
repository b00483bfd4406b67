#include "app/fs_owner.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "app/session.h"
#include "fsmgr/fs_manager.h"

namespace tolvo::app {

using fsmgr::FsLinks;
using fsmgr::FsMachine;
using fsmgr::FsManager;
namespace {

// The managers of the peers that spoke on "fs", each until its peer closes.
class Registry : public std::enable_shared_from_this<Registry> {
 public:
  explicit Registry(FsMachine m) : machine_(std::move(m)) {}

  std::shared_ptr<FsManager> of(const std::shared_ptr<Peer>& peer) {
    std::lock_guard lock(mu_);
    auto it = managers_.find(peer.get());
    if (it != managers_.end()) return it->second;
    auto m = std::make_shared<FsManager>(linksFor(peer));
    // The manager goes when its peer closes: a running download stops, an upload's temporary
    // file is deleted.
    std::weak_ptr<Registry> wr = weak_from_this();
    const Peer* key = peer.get();
    bool watching = peer->spawn([wr, m, key](std::stop_token st) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      cv.wait(lk, st, [] { return false; });
      m->peerClosed();
      if (auto r = wr.lock()) r->forget(key, m);
    });
    if (!watching) return nullptr;
    managers_.emplace(key, m);
    return m;
  }

 private:
  void forget(const Peer* key, const std::shared_ptr<FsManager>& m) {
    std::lock_guard lock(mu_);
    auto it = managers_.find(key);
    if (it != managers_.end() && it->second == m) managers_.erase(it);
  }

  FsLinks linksFor(const std::shared_ptr<Peer>& peer) {
    std::weak_ptr<Peer> wp = peer;
    auto ch = [wp]() -> net::DataChannelPtr {
      auto p = wp.lock();
      return p ? p->channel("fs") : nullptr;
    };
    const auto& pl = peer->session.p;
    FsLinks l;
    l.open = [ch] {
      auto c = ch();
      return c && c->state() == net::ChannelState::Open;
    };
    l.sendText = [ch](std::string_view t) -> base::Status {
      auto c = ch();
      if (!c) return base::fail("conexión cerrada");
      return c->sendText(t);
    };
    l.sendBinary = [ch](std::span<const std::uint8_t> b) -> base::Status {
      auto c = ch();
      if (!c || c->state() != net::ChannelState::Open) return base::fail("conexión cerrada");
      return c->sendBinary(b);
    };
    l.buffered = [ch]() -> std::uint64_t {
      auto c = ch();
      return c ? c->bufferedAmount() : 0;
    };
    l.spawn = [wp](std::move_only_function<void(std::stop_token)> f) {
      auto p = wp.lock();
      return p && p->spawn(std::move(f));
    };
    l.done = peer->done.token();
    l.clock = peer->session.env.clock;
    l.touch = [wp] {
      if (auto p = wp.lock()) p->touch();
    };
    l.viewOnly = [wp] {
      auto p = wp.lock();
      return !p || p->viewOnly();
    };
    l.techName = [wp] {
      auto p = wp.lock();
      return p ? p->techName() : std::string();
    };
    l.status = [wp](const std::string& text) {
      if (auto p = wp.lock()) p->link.setStatus(text);
    };
    l.audit = [wp](const std::string& action, const std::string& detail) {
      if (auto p = wp.lock()) p->link.audit(action, detail);
    };
    l.log = peer->log();
    l.roots = pl.fileRoots;
    l.hidden = pl.hiddenFile;
    l.protectedPath = machine_.protectedPath;
    l.sep = machine_.sep;
    return l;
  }

  const FsMachine machine_;
  std::mutex mu_;
  std::map<const Peer*, std::shared_ptr<FsManager>> managers_;  // guarded by mu_
};

}  // namespace

ChannelTask fileManagerTask(FsMachine machine) {
  auto reg = std::make_shared<Registry>(std::move(machine));
  return [reg](const std::shared_ptr<Peer>& peer, bool binary, const std::string& data) {
    if (auto m = reg->of(peer)) m->onFS(binary, data);
  };
}

}  // namespace tolvo::app
