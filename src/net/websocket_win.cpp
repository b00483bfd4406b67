// The WebSocket client over WinHTTP: the opening handshake is an ordinary WinHTTP request
// (proxy, TLS and time limits as for every other call) upgraded with
// WinHttpWebSocketCompleteUpgrade; reads and writes are WinHTTP's asynchronous calls waited for
// here, so that closing the handle (a limit passed, the connection dropped) ends them.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/websocket.h"
#include "net/winhttp_win.h"

namespace tolvo::net {

namespace {

using detail::Clock;

constexpr DWORD kChunk = 64 * 1024;
// WinHTTP sends keep-alive frames of its own at this interval (15 s is its minimum).
constexpr DWORD kKeepAliveMillis = 30000;

std::string clipReason(std::string_view reason) {
  if (reason.size() <= 123) return std::string(reason);
  std::size_t n = 123;
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  return std::string(reason.substr(0, n));
}

}  // namespace

struct WebSocket::Impl {
  std::unique_ptr<detail::Exchange> exchange;  // session and connection stay open with it
  std::shared_ptr<detail::SharedHandle> ws = std::make_shared<detail::SharedHandle>();
  std::shared_ptr<detail::Completions> done = std::make_shared<detail::Completions>(true);
  bool attached = false;  // WinHTTP holds `done` as the context of an upgraded handle
  std::uint16_t port = 0;
  std::atomic<std::uint64_t> readLimit{1u << 20};

  std::timed_mutex writeMu;  // one frame on the wire at a time, in call order of the lock

  mutable std::mutex mu;
  std::condition_variable_any cv;
  bool closed = false;                     // guarded by mu: closeNow has run
  bool closing = false;                    // guarded by mu: our close frame is out
  bool reading = false;                    // guarded by mu
  std::optional<CloseStatus> peerClose;    // guarded by mu
  std::optional<base::Error> readFailure;  // guarded by mu: the first read error, repeated after
  Clock::time_point writeDeadline = Clock::time_point::max();  // guarded by mu
  bool writeTimedOut = false;                                  // guarded by mu

  std::optional<std::stop_callback<std::function<void()>>> onStop;
  std::jthread watcher;

  ~Impl() {
    onStop.reset();
    closeNow();
    watcher.request_stop();
    if (watcher.joinable()) watcher.join();
    if (attached) detail::retire(std::move(done));
  }

  // One asynchronous WebSocket call and its completion.
  DWORD call(detail::Completions::Slot slot, const std::function<DWORD()>& start,
             detail::Completions::Result* out = nullptr) {
    done->arm(slot);
    DWORD rc = start();
    if (rc != NO_ERROR) return rc;
    auto r = done->wait(slot);
    if (out) *out = r;
    return r.error;
  }

  DWORD shutdown(USHORT code, std::string_view reason) {
    return call(detail::Completions::kOther, [&] {
      std::string& out = done->outgoing(detail::Completions::kOther);
      out.assign(reason);
      return ws->with([&](HINTERNET h) {
        return WinHttpWebSocketShutdown(h, code, out.empty() ? nullptr : out.data(),
                                        static_cast<DWORD>(out.size()));
      });
    });
  }

  void start(std::stop_token stop) {
    watcher = std::jthread([this](std::stop_token st) { watchWrites(st); });
    onStop.emplace(std::move(stop), std::function<void()>([this] { closeNow(); }));
  }

  // A write (or the wait for the peer's close) past its limit drops the connection: half a frame
  // cannot be taken back.
  void watchWrites(std::stop_token st) {
    std::unique_lock lock(mu);
    while (!st.stop_requested()) {
      if (writeDeadline != Clock::time_point::max() && Clock::now() >= writeDeadline) {
        writeTimedOut = true;
        writeDeadline = Clock::time_point::max();
        lock.unlock();
        closeNow();
        lock.lock();
        continue;
      }
      if (writeDeadline == Clock::time_point::max()) {
        cv.wait(lock, st, [&] { return writeDeadline != Clock::time_point::max(); });
      } else {
        auto until = writeDeadline;
        cv.wait_until(lock, st, until, [&] { return writeDeadline != until; });
      }
    }
  }

  void closeNow() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      cv.notify_all();
    }
    ws->close();
    done->abandon();
    if (exchange) {
      exchange->request->close();
      exchange->done->abandon();
    }
  }

  bool isClosed() const {
    std::lock_guard lock(mu);
    return closed;
  }

  void armWrite(Clock::time_point deadline) {
    std::lock_guard lock(mu);
    writeDeadline = deadline;
    writeTimedOut = false;
    cv.notify_all();
  }

  bool disarmWrite() {
    std::lock_guard lock(mu);
    writeDeadline = Clock::time_point::max();
    cv.notify_all();
    return writeTimedOut;
  }

  // Takes the writer's turn by `deadline`; a turn that does not come in time drops the
  // connection like a write that does not end in time.
  base::Result<std::unique_lock<std::timed_mutex>> writerTurn(Clock::time_point deadline,
                                                              const char* what) {
    std::unique_lock turn(writeMu, std::defer_lock);
    if (deadline == Clock::time_point::max()) {
      turn.lock();
    } else if (!turn.try_lock_until(deadline)) {
      closeNow();
      return std::unexpected(detail::timeoutError(what));
    }
    std::lock_guard lock(mu);
    if (closed || closing) return std::unexpected(detail::cancelledError());
    return turn;
  }

  base::Status send(WINHTTP_WEB_SOCKET_BUFFER_TYPE type, std::string_view data, Duration limit) {
    const char* what = "escritura en el WebSocket";
    const auto deadline = detail::deadlineAfter(limit);
    auto turn = writerTurn(deadline, what);
    if (!turn) return std::unexpected(turn.error());
    armWrite(deadline);
    DWORD rc = call(detail::Completions::kWrite, [&] {
      // Copied: WinHTTP may still read it after a wait given up on a closed connection.
      std::string& out = done->outgoing(detail::Completions::kWrite);
      out.assign(data);
      return ws->with([&](HINTERNET h) {
        return WinHttpWebSocketSend(h, type, out.data(), static_cast<DWORD>(out.size()));
      });
    });
    const bool timedOut = disarmWrite();
    if (rc == NO_ERROR) return base::ok();
    if (timedOut) return std::unexpected(detail::timeoutError(what));
    if (isClosed()) return std::unexpected(detail::cancelledError());
    return std::unexpected(detail::winhttpError(rc, what));
  }

  // The peer's close frame: its status is kept, and our answer completes the handshake.
  base::Error peerClosed() {
    USHORT code = 0;
    char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH + 1] = {};
    DWORD len = 0;
    if (ws->with([&](HINTERNET h) {
          return WinHttpWebSocketQueryCloseStatus(h, &code, reason, sizeof reason - 1, &len);
        }) != NO_ERROR) {
      code = 0;
      len = 0;
    }
    CloseStatus status{code, std::string(reason, std::min<DWORD>(len, sizeof reason - 1))};
    bool answer = false;
    {
      std::lock_guard lock(mu);
      peerClose = status;
      answer = !closing && !closed;
      closing = true;
      cv.notify_all();
    }
    if (answer) {
      std::unique_lock turn(writeMu, std::defer_lock);
      if (turn.try_lock_for(std::chrono::seconds(1))) {
        // 1005 means the peer sent no code, which may not be sent back.
        const USHORT echo = code == 0 || code == 1005 ? 1000 : code;
        // A peer that stops reading must not keep the reader here.
        armWrite(Clock::now() + std::chrono::seconds(2));
        (void)shutdown(echo, {});
        disarmWrite();
      }
    }
    std::string detail = status.code == 0        ? std::string("sin código")
                         : status.reason.empty() ? std::to_string(status.code)
                                                 : fmt::format("{} {}", status.code, status.reason);
    return base::Error::mark(kPeerClosed,
                             base::Error(fmt::format("{} ({})", kPeerClosed.text, detail)));
  }

  base::Error tooBig(std::uint64_t limit) {
    auto err = base::Error::mark(
        kMessageTooBig,
        base::Error(fmt::format("{}: más de {} bytes", kMessageTooBig.text, limit)));
    bool tell = false;
    {
      std::lock_guard lock(mu);
      tell = !closing && !closed;
      closing = true;
    }
    if (tell) {
      // Tell the peer why (1009), then drop the connection: the rest of the message is not
      // worth reading.
      std::unique_lock turn(writeMu, std::defer_lock);
      if (turn.try_lock_for(std::chrono::seconds(2))) {
        armWrite(Clock::now() + std::chrono::seconds(2));
        (void)shutdown(1009, {});
        disarmWrite();
      }
    }
    closeNow();
    return err;
  }

  base::Result<Message> readMessage() {
    std::uint64_t limit = readLimit.load();
    if (limit == 0 || limit > (std::uint64_t{1} << 62)) limit = std::uint64_t{1} << 62;
    Message msg;
    // WinHTTP writes here: the buffer belongs to the handle's state, not to this call.
    std::vector<char>& chunk = done->readBuffer(kChunk);
    for (;;) {
      // At most one byte past the limit, enough to know it was passed.
      const DWORD room =
          static_cast<DWORD>(std::min<std::uint64_t>(kChunk, limit + 1 - msg.data.size()));
      detail::Completions::Result r;
      DWORD rc = call(
          detail::Completions::kRead,
          [&] {
            return ws->with([&](HINTERNET h) {
              return WinHttpWebSocketReceive(h, chunk.data(), room, nullptr, nullptr);
            });
          },
          &r);
      const DWORD got = r.bytes;
      const WINHTTP_WEB_SOCKET_BUFFER_TYPE type = r.type;
      if (rc != NO_ERROR) {
        if (isClosed()) return std::unexpected(detail::cancelledError());
        return std::unexpected(detail::winhttpError(rc, "lectura del WebSocket"));
      }
      if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) return std::unexpected(peerClosed());
      msg.binary = type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE ||
                   type == WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE;
      msg.data.append(chunk.data(), got);
      if (msg.data.size() > limit) return std::unexpected(tooBig(limit));
      if (type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE ||
          type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE) {
        return msg;
      }
    }
  }
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() = default;

base::Result<std::unique_ptr<WebSocket>> WebSocket::dial(const DialOptions& opts,
                                                         std::string_view target, Duration limit,
                                                         std::vector<Header> headers) {
  if (auto bad = checkHeaders(headers); !bad) return std::unexpected(bad.error());
  if (target.find_first_of(" \r\n") != std::string_view::npos) {
    return base::fail(fmt::format("petición no válida: {}", target));
  }
  auto proxy = detail::prepare(opts);
  if (!proxy) return std::unexpected(proxy.error());
  Duration bound = limit;
  if (opts.overallTimeout.count() > 0 && (bound.count() <= 0 || opts.overallTimeout < bound)) {
    bound = opts.overallTimeout;
  }
  const auto deadline = detail::deadlineAfter(bound);

  detail::RequestPlan plan;
  plan.target = target.empty() ? "/" : std::string(target);
  plan.headers = std::move(headers);
  plan.webSocket = true;
  std::optional<base::Error> last;
  for (std::uint16_t port : opts.ports) {
    if (opts.stop.stop_requested()) return std::unexpected(detail::cancelledError());
    if (Clock::now() >= deadline) {
      return std::unexpected(last ? *last
                                  : detail::timeoutError(fmt::format("conectar con {}", port)));
    }
    auto ex = detail::openExchange(opts, *proxy, port, plan);
    if (!ex) return std::unexpected(ex.error());
    DWORD keepAlive = kKeepAliveMillis;
    WinHttpSetOption((*ex)->session.get(), WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL, &keepAlive,
                     sizeof keepAlive);
    auto handle = (*ex)->request;
    auto impl = std::make_shared<Impl>();
    HINTERNET upgraded = nullptr;
    {
      detail::Watchdog dog(opts.stop, deadline, [handle, done = (*ex)->done] {
        handle->close();
        done->abandon();
      });
      if (auto st = detail::sendAndReceive(**ex, {}, dog, opts, deadline); !st) {
        last = st.error();
        if (dog.cancelled()) return std::unexpected(*last);
        continue;
      }
      Response head;
      detail::readHead(**ex, head);
      if ((*ex)->viaProxy && head.status == 407) {
        last = base::Error(fmt::format("el {} rechaza el túnel hacia {}: {}", (*ex)->where,
                                       hostHeader(opts.host, port), head.statusLine()));
        continue;
      }
      if (head.status != 101) {
        return std::unexpected(base::Error::mark(
            kUpgradeRefused,
            base::Error(fmt::format("{}: {}", kUpgradeRefused.text, head.statusLine()))));
      }
      // From here on the connection's own limits (write limits, the caller's stop) bound it.
      upgraded = handle->with([&](HINTERNET h) {
        WinHttpSetTimeouts(h, 0, 0, 0, 0);
        return WinHttpWebSocketCompleteUpgrade(h, impl->done->context());
      });
      if (upgraded == nullptr) {
        const DWORD code = GetLastError();
        if (dog.cancelled()) return std::unexpected(detail::cancelledError());
        if (dog.timedOut()) return std::unexpected(detail::timeoutError("apertura del WebSocket"));
        return std::unexpected(detail::winhttpError(code, "apertura del WebSocket"));
      }
    }
    impl->attached = true;
    impl->ws = std::make_shared<detail::SharedHandle>(upgraded);
    handle->close();  // the upgraded handle carries the connection now
    impl->exchange = std::move(*ex);
    impl->port = port;
    impl->start(opts.stop);
    return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
  }
  return std::unexpected(*last);
}

void WebSocket::setReadLimit(std::uint64_t bytes) {
  impl_->readLimit = bytes;
}

base::Result<Message> WebSocket::read() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->readFailure) return std::unexpected(*impl_->readFailure);
    if (impl_->closed) return std::unexpected(detail::cancelledError());
    impl_->reading = true;
  }
  auto result = impl_->readMessage();
  std::lock_guard lock(impl_->mu);
  impl_->reading = false;
  if (!result) impl_->readFailure = result.error();
  impl_->cv.notify_all();
  return result;
}

base::Status WebSocket::writeText(std::string_view text, Duration limit) {
  return impl_->send(WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, text, limit);
}

base::Status WebSocket::writeBinary(std::string_view data, Duration limit) {
  return impl_->send(WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE, data, limit);
}

const bool WebSocket::kPingWaitsForPong = false;

// WinHTTP offers no ping of the application's own: it sends its keep-alive frames on the
// connection by itself (set at dial), and a link that has gone away then fails the pending read
// once TCP gives up on them. What is left to check here is that the connection still stands.
base::Status WebSocket::ping(Duration) {
  std::lock_guard lock(impl_->mu);
  if (impl_->readFailure) return std::unexpected(*impl_->readFailure);
  if (impl_->closed || impl_->closing) return std::unexpected(detail::cancelledError());
  return base::ok();
}

base::Status WebSocket::close(std::uint16_t code, std::string_view reason, Duration limit) {
  const char* what = "cierre del WebSocket";
  const auto deadline = detail::deadlineAfter(limit);
  auto turn = impl_->writerTurn(deadline, what);
  if (!turn) return std::unexpected(turn.error());
  bool reader = false;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closing = true;
    reader = impl_->reading;
  }
  const std::string text = clipReason(reason);
  impl_->armWrite(deadline);
  DWORD rc = NO_ERROR;
  if (reader) {
    // The reader sees the peer's answer; wait for it to do so.
    rc = impl_->shutdown(code, text);
    if (rc == NO_ERROR) {
      std::unique_lock lock(impl_->mu);
      impl_->cv.wait(lock, [&] { return impl_->peerClose || impl_->closed || !impl_->reading; });
    }
  } else {
    rc = impl_->call(detail::Completions::kOther, [&] {
      std::string& out = impl_->done->outgoing(detail::Completions::kOther);
      out.assign(text);
      return impl_->ws->with([&](HINTERNET h) {
        return WinHttpWebSocketClose(h, code, out.empty() ? nullptr : out.data(),
                                     static_cast<DWORD>(out.size()));
      });
    });
  }
  const bool timedOut = impl_->disarmWrite();
  impl_->closeNow();
  if (timedOut) return std::unexpected(detail::timeoutError(what));
  if (rc != NO_ERROR) return std::unexpected(detail::winhttpError(rc, what));
  return base::ok();
}

void WebSocket::closeNow() {
  impl_->closeNow();
}

std::optional<CloseStatus> WebSocket::peerClose() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peerClose;
}

std::uint16_t WebSocket::port() const {
  return impl_->port;
}

}  // namespace tolvo::net
