// Each peer's transfers live from the moment its "files" channel exists until the peer closes;
// the registry is also who "enviar" sends to, main technician first.
#include "app/file_owner.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "app/session.h"
#include "files/transfer.h"

namespace tolvo::app {
namespace {

class PeerFileChannel final : public files::FileChannel {
 public:
  PeerFileChannel(net::DataChannelPtr ch, std::stop_token closed)
      : ch_(std::move(ch)), closed_(std::move(closed)) {}
  bool open() const override {
    return !closed_.stop_requested() && ch_->state() == net::ChannelState::Open;
  }
  std::uint64_t bufferedAmount() const override { return ch_->bufferedAmount(); }
  base::Status sendText(std::string_view text) override { return ch_->sendText(text); }
  base::Status sendBinary(std::span<const std::uint8_t> bytes) override {
    return ch_->sendBinary(bytes);
  }
  std::stop_token closed() const override { return closed_; }

 private:
  net::DataChannelPtr ch_;
  std::stop_token closed_;
};

class FileOwner final : public ChannelOwner, public std::enable_shared_from_this<FileOwner> {
 public:
  std::string_view label() const override { return "files"; }

  void opened(Peer& peer, const net::DataChannelPtr& ch) override { (void)of(peer, ch); }

  void message(Peer& peer, const net::DataChannelPtr& ch, net::ChannelMessage m) override {
    peer.touch();
    if (peer.viewOnly()) return;
    if (auto t = of(peer, ch)) t->onMessage(m.binary, m.data);
  }

  // Main technician first, then the others in the order their channels came.
  std::vector<std::shared_ptr<files::FileTransfer>> targets() {
    std::lock_guard lk(mu_);
    std::vector<const Entry*> list;
    for (const auto& [_, e] : peers_) list.push_back(&e);
    std::stable_sort(list.begin(), list.end(), [](const Entry* a, const Entry* b) {
      if (a->main != b->main) return a->main;
      return a->seq < b->seq;
    });
    std::vector<std::shared_ptr<files::FileTransfer>> out;
    for (const auto* e : list) out.push_back(e->transfer);
    return out;
  }

 private:
  struct Entry {
    std::shared_ptr<files::FileTransfer> transfer;
    bool main = false;
    std::uint64_t seq = 0;
    std::unique_ptr<std::stop_callback<std::function<void()>>> onClose{};
  };

  using OnClose = std::stop_callback<std::function<void()>>;

  // The peer's transfers, made on first use while the peer is open.
  std::shared_ptr<files::FileTransfer> of(Peer& peer, const net::DataChannelPtr& ch) {
    const Peer* key = &peer;
    auto closed = peer.done.token();
    std::shared_ptr<files::FileTransfer> t;
    {
      std::lock_guard lk(mu_);
      if (auto it = peers_.find(key); it != peers_.end()) return it->second.transfer;
      if (closed.stop_requested()) return nullptr;
      const auto& s = peer.session;
      files::TransferHooks h;
      h.downloadsDir = s.p.downloadsDir;
      h.asUser = s.p.asUser;
      auto ui = peer.link.ui;
      h.setStatus = [ui](const std::string& text) { ui->setStatus(text); };
      h.fileSaved = [ui](const std::filesystem::path& p) { ui->fileSaved(p); };
      h.log = peer.log();
      h.clock = s.env.clock;
      t = std::make_shared<files::FileTransfer>(std::move(h),
                                                std::make_shared<PeerFileChannel>(ch, closed));
      peers_[key] = Entry{.transfer = t, .main = peer.link.main, .seq = next_++, .onClose = {}};
    }
    // A closed peer deletes its half-received file and leaves the registry. The callback runs
    // at once when the peer has closed meanwhile, so it is made without the lock held.
    std::weak_ptr<FileOwner> self = weak_from_this();
    auto cb = std::make_unique<OnClose>(closed, std::function<void()>([self, key] {
                                          if (auto o = self.lock()) o->drop(key);
                                        }));
    std::lock_guard lk(mu_);
    if (auto it = peers_.find(key); it != peers_.end() && it->second.transfer == t) {
      it->second.onClose = std::move(cb);
    }
    return t;
  }

  void drop(const Peer* key) {
    std::unique_ptr<OnClose> cb;  // destroyed last: it may be the callback running now
    std::shared_ptr<files::FileTransfer> t;
    {
      std::lock_guard lk(mu_);
      auto it = peers_.find(key);
      if (it == peers_.end()) return;
      cb = std::move(it->second.onClose);
      t = std::move(it->second.transfer);
      peers_.erase(it);
    }
    t->abort();
  }

  std::mutex mu_;
  std::map<const Peer*, Entry> peers_;  // guarded by mu_
  std::uint64_t next_ = 0;              // guarded by mu_
};

}  // namespace

ChannelOwnerPtr makeFileOwner() { return std::make_shared<FileOwner>(); }

bool sendPathsToTechnicians(Link& from, const std::vector<std::string>& paths) {
  auto owner = std::dynamic_pointer_cast<FileOwner>(ownerOf(from.session.owners, "files"));
  if (!owner) return false;
  auto ui = from.ui;
  files::sendPaths(
      paths, owner->targets(), from.session.p.asUser,
      [ui](const std::string& text) { ui->setStatus(text); },
      [&from](std::function<void(std::stop_token)> batch) {
        // On the link's tasks: the batch ends with the link (or the session) and is joined.
        return from.spawn([batch = std::move(batch)](std::stop_token st) { batch(st); });
      });
  return true;
}

}  // namespace tolvo::app
