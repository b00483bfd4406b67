// One tunnel: a TCP connection to 127.0.0.1 and the technician's channel, bytes copied both ways.
// The connection is read on the tunnel's own thread and sent as binary messages, paused while the
// channel holds more than it can pass on; what the technician sends is queued for a writer thread
// so that a slow service never stalls the WebRTC delivery thread that every channel shares.
#include "tunnel/tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <thread>

#include "app/link.h"
#include "app/peer.h"
#include "base/text.h"
#include "net/dialer.h"

namespace tolvo::tunnel {

using namespace std::chrono_literals;

namespace {

constexpr auto kConnectTimeout = 5s;
constexpr std::size_t kReadSize = 32 * 1024;
// Above this much waiting in the channel the connection is not read; reading resumes at the
// low mark or after the longest wait, whichever comes first.
constexpr std::uint64_t kHighMark = 4u << 20;
constexpr std::uint64_t kLowMark = 1u << 20;
constexpr auto kLongestWait = 1s;
// What the technician sent and the service has not taken yet; past it the delivery thread waits
// (the only push-back a data channel has toward its sender).
constexpr std::size_t kWriteQueueMax = 8u << 20;
// How far a tunnel may be ahead of one that waits before it holds back, and how long what was
// sent counts (its weight halves at each such interval).
constexpr std::uint64_t kFairLead = 1u << 20;
constexpr auto kShareMemory = 500ms;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Connects to 127.0.0.1:port within the time limit; `stop` cancels the attempt.
base::Result<Fd> dial(int port, std::stop_token stop) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return base::fail(base::Error::fromErrno(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return base::fail(base::Error::fromErrno(errno));
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    for (;;) {
      if (stop.stop_requested()) return base::fail(base::Error(net::kCancelled));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return base::fail(base::Error(net::kTimeout));
      pollfd p{fd.get(), POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
      if (r < 0 && errno != EINTR) return base::fail(base::Error::fromErrno(errno));
      if (r > 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return base::fail(base::Error::fromErrno(err));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::fail(base::Error::fromErrno(errno));
  }
  // Remote desktop and SSH are interactive: a keystroke must not wait for more to come.
  const int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// One peer's tunnels: how many are open (the limit), and the ones moving data. The engine hands
// the connection's free room to a peer's channels in the order they were made, so a tunnel whose
// channel drains first would keep refilling it while the others sit at the limit (ten at once:
// the first two had 20 MB through in a second, the rest about 1 MB each). Instead a tunnel holds
// back while another one that has something waiting has lately sent far less. How much waits
// cannot tell who is ahead: every busy tunnel sits near the limit whether the engine serves it or
// not, and a keystroke waits behind a busy tunnel's queue however little it is. A tunnel with
// little to send (a terminal) is never ahead, so it never waits.
// A peer appears here only while one of its tunnels runs (and holds it), so the address never
// stands for a peer that has gone.
class Tunnel;

struct PeerShare {
  int n = 0;
  std::vector<Tunnel*> live;
};

class Share {
 public:
  bool take(const app::Peer* p) {
    std::lock_guard lock(mu_);
    auto& s = peers_[p];
    if (s.n >= kMaxPerPeer) return false;
    ++s.n;
    return true;
  }
  void give(const app::Peer* p) {
    std::lock_guard lock(mu_);
    auto it = peers_.find(p);
    if (it != peers_.end() && --it->second.n <= 0) peers_.erase(it);
  }
  void join(const app::Peer* p, Tunnel* t) {
    std::lock_guard lock(mu_);
    peers_[p].live.push_back(t);
  }
  void leave(const app::Peer* p, const Tunnel* t) {
    std::lock_guard lock(mu_);
    auto it = peers_.find(p);
    if (it == peers_.end()) return;
    std::erase(it->second.live, t);
  }
  // Whether another tunnel of the peer, with something waiting in its channel, has lately sent
  // far less than `self`.
  bool aheadOfAWaitingOne(const app::Peer* p, const Tunnel* self);

 private:
  std::mutex mu_;
  std::map<const app::Peer*, PeerShare> peers_;
  std::chrono::steady_clock::time_point lastDecay_;  // guarded by mu_
};

class Tunnel {
 public:
  Tunnel(std::shared_ptr<app::Peer> peer, net::DataChannelPtr ch, int port, Fd fd,
         std::shared_ptr<Share> share)
      : peer_(std::move(peer)),
        ch_(std::move(ch)),
        port_(port),
        fd_(std::move(fd)),
        share_(std::move(share)) {}

  const net::DataChannel& channel() const { return *ch_; }
  // Bytes lately sent: added to on every send, halved by the share every half second.
  std::atomic<std::uint64_t> recent{0};

  // Runs until either side ends; returns after the closing step and with both threads done.
  void run(const std::shared_ptr<Tunnel>& self) {
    std::weak_ptr<Tunnel> weak = self;
    ch_->onMessage([weak](net::ChannelMessage m) {
      if (auto t = weak.lock()) t->fromChannel(std::move(m.data));
    });
    ch_->onClose([weak] {
      if (auto t = weak.lock()) t->channelClosed();
    });
    std::thread writer([this] { writeLoop(); });
    {
      std::stop_callback onPeerClose(peer_->done.token(), [this] { peerClosed(); });
      if (!ch_->sendText("OK")) {
        closeOnce();
      } else {
        ch_->setBufferedAmountLowThreshold(kLowMark);
        ch_->onBufferedAmountLow([weak] {
          if (auto t = weak.lock()) t->lowEvent();
        });
        share_->join(peer_.get(), this);
        readLoop();
        share_->leave(peer_.get(), this);
      }
      closeOnce();
    }
    writer.join();
    // The channel's handlers go with the tunnel; what still arrives is the closed channel's.
    ch_->onBufferedAmountLow(nullptr);
    ch_->onMessage(nullptr);
    ch_->onClose(nullptr);
  }

 private:
  // The closing step: at most once, from whichever side ends first.
  void closeOnce() {
    std::call_once(closed_, [this] {
      {
        std::lock_guard lock(mu_);
        closing_ = true;
      }
      cv_.notify_all();
      ::shutdown(fd_.get(), SHUT_RDWR);  // wakes the reader; the descriptor closes with the task
      ch_->close();
      peer_->log()->info("túnel cerrado", {{"puerto", port_}});
    });
  }

  // WebRTC delivery thread.
  void fromChannel(std::string data) {
    peer_->touch();
    if (data.empty()) return;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closing_ || queued_ < kWriteQueueMax; });
    if (closing_) return;
    queued_ += data.size();
    queue_.push_back(std::move(data));
    lock.unlock();
    cv_.notify_all();
  }

  // What the technician sent before closing still reaches the service; then the tunnel closes.
  void channelClosed() {
    {
      std::lock_guard lock(mu_);
      channelClosed_ = true;
    }
    cv_.notify_all();
  }

  void peerClosed() {
    {
      std::lock_guard lock(mu_);
      peerClosed_ = true;
    }
    cv_.notify_all();
    closeOnce();
  }

  // Raises the one-slot signal; extra events before the reader takes it are one event.
  void lowEvent() {
    {
      std::lock_guard lock(mu_);
      low_ = true;
    }
    cv_.notify_all();
  }

  void writeLoop() {
    for (;;) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closing_ || channelClosed_ || !queue_.empty(); });
      if (closing_) return;
      if (queue_.empty()) {  // the channel closed and everything it sent is written
        lock.unlock();
        closeOnce();
        return;
      }
      std::string data = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      const bool ok = sendAll(fd_.get(), data);
      lock.lock();
      queued_ -= data.size();
      lock.unlock();
      cv_.notify_all();
      if (!ok) {
        closeOnce();
        return;
      }
    }
  }

  void readLoop() {
    std::vector<std::uint8_t> buf(kReadSize);
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // end of stream, an error, or the closing step's shutdown
      std::uint64_t queued = ch_->bufferedAmount();
      while (queued > kHighMark) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, kLongestWait, [&] { return low_ || peerClosed_ || closing_; });
        if (peerClosed_ || closing_) return;
        low_ = false;
        lock.unlock();
        if (ch_->state() != net::ChannelState::Open) return;
        queued = ch_->bufferedAmount();
      }
      if (!yieldToOthers()) return;
      if (!ch_->sendBinary(std::span(buf.data(), static_cast<std::size_t>(n)))) return;
      recent += static_cast<std::uint64_t>(n);
    }
  }

  // Holds back while this tunnel is far ahead of one that waits, for at most the longest wait;
  // false when the tunnel is closing.
  bool yieldToOthers() {
    const auto until = std::chrono::steady_clock::now() + kLongestWait;
    while (share_->aheadOfAWaitingOne(peer_.get(), this)) {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, 2ms, [&] { return peerClosed_ || closing_; })) return false;
      lock.unlock();
      if (std::chrono::steady_clock::now() >= until) break;
    }
    return true;
  }

  const std::shared_ptr<app::Peer> peer_;
  const net::DataChannelPtr ch_;
  const int port_;
  const Fd fd_;
  const std::shared_ptr<Share> share_;
  std::once_flag closed_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;           // guarded by mu_
  bool channelClosed_ = false;     // guarded by mu_
  bool peerClosed_ = false;        // guarded by mu_
  bool low_ = false;               // guarded by mu_
  std::deque<std::string> queue_;  // guarded by mu_
  std::size_t queued_ = 0;         // guarded by mu_
};

bool Share::aheadOfAWaitingOne(const app::Peer* p, const Tunnel* self) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (const auto halvings = (now - lastDecay_) / kShareMemory; halvings > 0) {
    lastDecay_ = now;
    const auto shift = static_cast<int>(std::min<long long>(halvings, 63));
    for (auto& [_, s] : peers_) {
      for (Tunnel* t : s.live) {
        const std::uint64_t v = t->recent.load();
        t->recent -= v - (v >> shift);  // the tunnel only adds meanwhile
      }
    }
  }
  auto it = peers_.find(p);
  if (it == peers_.end()) return false;
  const std::uint64_t mine = self->recent.load();
  for (const Tunnel* t : it->second.live) {
    if (t == self || t->recent.load() + kFairLead >= mine) continue;
    if (t->channel().bufferedAmount() > 0) return true;
  }
  return false;
}

}  // namespace

std::string tunnelDialError(int port, const base::Error& err) {
  const std::string p = std::to_string(port);
  const auto code = err.code();
  const bool refused = err.is(std::errc::connection_refused) || code.value() == 10061 ||
                       base::toLowerAscii(err.text()).find("refused") != std::string::npos;
  if (!refused) return "no se puede conectar al puerto " + p + ": " + err.text();
  if (port == 3389) {
    return "el Escritorio remoto no está activado en este equipo (nada escucha en el puerto 3389)";
  }
  if (port == 22) return "no hay servidor SSH en este equipo (nada escucha en el puerto 22)";
  return "nada escucha en el puerto " + p + " de este equipo";
}

app::TunnelTask makeTunnelTask() {
  auto share = std::make_shared<Share>();
  return [share](const std::shared_ptr<app::Peer>& peer, std::shared_ptr<net::DataChannel> ch,
                 int port) -> base::Status {
    if (!share->take(peer.get())) return base::fail("demasiadas conexiones a la vez");
    struct Give {
      Share& c;
      const app::Peer* p;
      ~Give() { c.give(p); }
    } give{*share, peer.get()};

    auto fd = dial(port, peer->done.token());
    if (!fd) {
      peer->log()->info("túnel: no se puede conectar", {{"puerto", port}, {"err", fd.error()}});
      return base::fail(tunnelDialError(port, fd.error()));
    }
    peer->log()->info("túnel abierto", {{"puerto", port}});
    peer->link.audit("tunel-abierto", "conexión al puerto " + std::to_string(port) + " del equipo");
    auto t = std::make_shared<Tunnel>(peer, std::move(ch), port, std::move(*fd), share);
    t->run(t);
    return base::ok();
  };
}

}  // namespace tolvo::tunnel
