// The owners of this build's data channels: the screen, input, chat, file and audio channels the
// agent creates, and the tunnels the technician opens.
#include <charconv>

#include "app/file_owner.h"
#include "app/fs_owner.h"
#include "app/session.h"
#include "base/text.h"

namespace tolvo::app {

using namespace std::chrono_literals;

namespace {

// The "screen" channel as the stream's sink.
class ChannelSink final : public stream::FrameSink {
 public:
  explicit ChannelSink(net::DataChannelPtr ch) : ch_(std::move(ch)) {}
  bool open() const override { return ch_ && ch_->state() == net::ChannelState::Open; }
  std::uint64_t bufferedAmount() const override { return ch_ ? ch_->bufferedAmount() : 0; }
  base::Status send(std::span<const std::uint8_t> bytes) override { return ch_->sendBinary(bytes); }

 private:
  net::DataChannelPtr ch_;
};

// Frames go out; nothing that comes in is used (nor kept).
class ScreenOwner final : public ChannelOwner {
 public:
  explicit ScreenOwner(StreamTask task) : task_(std::move(task)) {}
  std::string_view label() const override { return "screen"; }
  void hello(base::Json& out, const Peer& peer, bool present) const override {
    out["quality"] = present;
    out["plain"] = present && peer.session.p.plainDesktop != nullptr;
  }
  void opened(Peer& peer, const net::DataChannelPtr& ch) override {
    auto self = peer.shared_from_this();
    (void)peer.spawn([self, ch, task = task_](std::stop_token st) {
      if (task) return task(self, st);
      ChannelSink sink(ch);
      self->stream->run(sink, st);
    });
  }
  void message(Peer&, const net::DataChannelPtr&, net::ChannelMessage) override {}

 private:
  StreamTask task_;
};

class InputOwner final : public ChannelOwner {
 public:
  std::string_view label() const override { return "input"; }
  void hello(base::Json& out, const Peer& peer, bool present) const override {
    const auto& in = peer.session.p.input;
    out["type"] = present && in && in->typer() != nullptr;
    out["clip"] = present && peer.session.p.clipboard != nullptr;
    out["privacy"] = present && peer.session.p.privacy != nullptr;
  }
  void opened(Peer& peer, const net::DataChannelPtr&) override {
    peer.sendJSON(peer.hello());
    peer.sendJSON(peer.stream->monitorsMsg());
    peer.session.startClipboard();
  }
  void message(Peer& peer, const net::DataChannelPtr&, net::ChannelMessage m) override {
    if (!m.binary) onInput(peer.target, m.data);
  }
};

class ChatOwner final : public ChannelOwner {
 public:
  std::string_view label() const override { return "chat"; }
  void message(Peer& peer, const net::DataChannelPtr&, net::ChannelMessage m) override {
    if (m.binary) return;
    auto msg = base::decodeJson<std::pair<std::string, std::string>>(
        m.data,
        [](base::JsonReader& r, auto& out) { r.read("type", out.first).read("text", out.second); });
    if (!msg || msg->first != "chat") return;
    peer.touch();
    peer.link.ui->chat(peer.techName(), base::cutCodePoints(msg->second, 2000));
  }
};

// A channel whose messages go to a task of the environment (empty: dropped).
class TaskOwner final : public ChannelOwner {
 public:
  TaskOwner(std::string label, ChannelTask task, std::optional<net::ChannelOptions> opts,
            std::function<bool(const Peer&)> wanted, std::string helloKey, bool controls)
      : label_(std::move(label)),
        task_(std::move(task)),
        opts_(opts),
        wanted_(std::move(wanted)),
        helloKey_(std::move(helloKey)),
        controls_(controls) {}
  std::string_view label() const override { return label_; }
  std::optional<net::ChannelOptions> create(const Peer& peer) const override {
    if (wanted_ && !wanted_(peer)) return std::nullopt;
    return opts_;
  }
  void hello(base::Json& out, const Peer&, bool present) const override {
    if (!helloKey_.empty()) out[helloKey_] = present;
  }
  void message(Peer& peer, const net::DataChannelPtr&, net::ChannelMessage m) override {
    if (controls_) {
      peer.touch();
      if (peer.viewOnly()) return;
    }
    if (task_) task_(peer.shared_from_this(), m.binary, m.data);
  }

 private:
  std::string label_;
  ChannelTask task_;
  std::optional<net::ChannelOptions> opts_;
  std::function<bool(const Peer&)> wanted_;
  std::string helloKey_;
  bool controls_;
};

std::optional<int> tunnelPort(std::string_view rest) {
  if (rest.empty() || rest.size() > 5) return std::nullopt;
  int port = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (ec != std::errc() || ptr != rest.data() + rest.size()) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// "tcp:<port>" channels the technician opens. Without a tunnel task the hello says there are no
// tunnels, and a page that opens one anyway is told why it is refused.
class TunnelOwner final : public ChannelOwner {
 public:
  explicit TunnelOwner(TunnelTask task) : task_(std::move(task)) {}
  std::string_view label() const override { return "tcp:"; }
  std::optional<net::ChannelOptions> create(const Peer&) const override { return std::nullopt; }
  void hello(base::Json& out, const Peer&, bool) const override {
    out["tunnel"] = task_ != nullptr;
  }
  void opened(Peer& peer, const net::DataChannelPtr& ch) override {
    auto port = tunnelPort(std::string_view(ch->label()).substr(4));
    if (!port) return fail(peer, ch, "puerto no válido");
    if (peer.viewOnly()) {
      return fail(peer, ch, "en «Solo ver» no se puede abrir Escritorio remoto ni SSH");
    }
    if (!task_) return fail(peer, ch, "este equipo aún no ofrece conexiones a sus puertos");
    // Until the task takes the channel over, what arrives on it (bytes, its close) is kept.
    ch->onMessage(nullptr);
    ch->onClose(nullptr);
    auto self = peer.shared_from_this();
    (void)peer.spawn([self, ch, task = task_, p = *port](std::stop_token) {
      if (auto st = task(self, ch, p); !st) fail(*self, ch, st.error().text());
    });
  }
  void message(Peer&, const net::DataChannelPtr&, net::ChannelMessage) override {}

 private:
  // "ERR <reason>", and the channel closed half a second later.
  static void fail(Peer& peer, const net::DataChannelPtr& ch, const std::string& reason) {
    (void)ch->sendText("ERR " + reason);
    auto clock = peer.session.env.clock;
    (void)peer.spawn([ch, clock](std::stop_token st) {
      clock->sleep(500ms, st);
      ch->close();
    });
  }

  TunnelTask task_;
};

}  // namespace

ChannelOwners builtInOwners(const Env& env) {
  ChannelOwners out{
      std::make_shared<ScreenOwner>(env.stream),
      std::make_shared<InputOwner>(),
      std::make_shared<ChatOwner>(),
      // "files" carries transfers both ways; view-only technicians' messages are dropped.
      env.files ? std::make_shared<TaskOwner>("files", env.files, net::ChannelOptions{}, nullptr,
                                              "", true)
                : makeFileOwner(),
      std::make_shared<TaskOwner>(
          "audio", nullptr, net::ChannelOptions{.ordered = false, .maxRetransmits = 0},
          [](const Peer& p) { return p.session.p.audio != nullptr; }, "audio", false),
      std::make_shared<TaskOwner>(
          "fs", env.fileManager ? env.fileManager : fileManagerTask(fsmgr::defaultMachine()),
          net::ChannelOptions{},
          [](const Peer& p) { return p.session.p.fileRoots != nullptr; }, "files", false),
  };
  out.push_back(std::make_shared<TunnelOwner>(env.tunnel));
  return out;
}

ChannelOwnerPtr ownerOf(const ChannelOwners& owners, std::string_view label) {
  for (const auto& o : owners) {
    if (o->ownsFamily() ? label.starts_with(o->label()) : label == o->label()) return o;
  }
  return nullptr;
}

}  // namespace tolvo::app
