#include "net/websocket.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "net/completion.h"
#include "net/tls_dial.h"

namespace tolvo::net {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using detail::CallState;
using detail::Completion;

// RFC 6455 leaves 123 bytes for the reason; cut on a UTF-8 boundary so the frame stays valid.
std::string clipReason(std::string_view reason) {
  if (reason.size() <= 123) return std::string(reason);
  std::size_t n = 123;
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  return std::string(reason.substr(0, n));
}

}  // namespace

struct WebSocket::Impl {
  using Ws = websocket::stream<detail::TlsStream>;
  using Done = std::shared_ptr<Completion<base::Status>>;

  struct Outgoing {
    enum class Kind { Text, Binary, Close } kind;
    std::string data;
    websocket::close_reason reason;
    Done done;
  };

  // Declaration order is destruction order in reverse: the stream goes before the context.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<detail::ssl::context> ctx;
  std::unique_ptr<Ws> ws;                   // I/O thread only
  beast::flat_buffer readBuffer;            // I/O thread only
  bool closed = false;                      // I/O thread: closeNow has run
  std::deque<Outgoing> queue;               // I/O thread: writes and the close frame, in call order
  bool writing = false;                     // I/O thread
  bool pinging = false;                     // I/O thread
  std::uint64_t pingSeq = 0;                // I/O thread
  std::map<std::string, Done> pongWaiters;  // I/O thread, keyed by ping payload
  std::uint16_t port = 0;                   // set before dial returns
  std::atomic<std::uint64_t> readLimit{1u << 20};
  std::optional<base::Error> readFailure;  // I/O thread: the first read error, repeated after
  bool closing = false;                    // I/O thread: a close frame is on its way
  asio::steady_timer closeTimer{io};       // I/O thread

  mutable std::mutex closeMu;
  std::optional<CloseStatus> peerClose;  // guarded by closeMu

  std::optional<std::stop_callback<std::function<void()>>> onStop;
  std::jthread thread;

  void start() {
    thread = std::jthread([this] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception&) {
          // A handler threw; keep serving so that every waiting caller gets its answer.
        }
      }
    });
  }

  void shutdown() {
    onStop.reset();
    asio::post(io, [this] { closeNowHere(); });
    work.reset();
    if (thread.joinable()) thread.join();
  }

  asio::awaitable<base::Status> connect(DialOptions opts, std::string target,
                                        std::vector<Header> headers,
                                        std::shared_ptr<CallState> st) {
    auto dialed = co_await detail::dialTls(opts, *st);
    if (!dialed) co_return std::unexpected(dialed.error());
    if (st->cancelled) co_return std::unexpected(detail::cancelledError());
    ctx = dialed->ctx;
    port = dialed->port;
    ws = std::make_unique<Ws>(std::move(*dialed->stream));
    const std::string hostValue = hostHeader(opts.host, port);
    detail::AbortScope abort(*st, [this] { beast::get_lowest_layer(*ws).cancel(); });
    if (st->deadline == detail::Clock::time_point::max()) {
      beast::get_lowest_layer(*ws).expires_never();
    } else {
      beast::get_lowest_layer(*ws).expires_at(st->deadline);
    }
    ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "tolvo-nirvel");
      for (const auto& h : headers) req.set(h.name, h.value);
    }));
    websocket::response_type res;
    error_code ec;
    co_await ws->async_handshake(res, hostValue, target,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::upgrade_declined) {
      std::string reason(res.reason());
      if (reason.empty()) reason = std::string(beast::http::obsolete_reason(res.result()));
      co_return std::unexpected(base::Error::mark(
          kUpgradeRefused,
          base::Error(fmt::format("{}: {} {}", kUpgradeRefused.text, res.result_int(), reason))));
    }
    if (ec) {
      co_return std::unexpected(
          detail::netError(ec, fmt::format("apertura del WebSocket con {}", hostValue), *st));
    }
    // From here on our own timers bound each call; Beast's would close idle connections.
    beast::get_lowest_layer(*ws).expires_never();
    ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      auto it = pongWaiters.find(std::string(payload));
      if (it == pongWaiters.end()) return;
      it->second->set(base::ok());
      pongWaiters.erase(it);
    });
    co_return base::ok();
  }

  // --- everything below runs on the I/O thread ---

  void closeNowHere() {
    if (closed) return;
    closed = true;
    closeTimer.cancel();
    if (ws) beast::get_lowest_layer(*ws).close();
    for (auto& [payload, done] : pongWaiters) done->set(std::unexpected(detail::cancelledError()));
    pongWaiters.clear();
  }

  using ReadDone = std::shared_ptr<Completion<base::Result<Message>>>;

  void startRead(const ReadDone& done) {
    if (readFailure) return done->set(std::unexpected(*readFailure));
    if (closed) return done->set(std::unexpected(detail::cancelledError()));
    readBuffer.clear();
    // The limit is ours, not Beast's: when Beast fails a connection over TLS it reports the
    // teardown's error instead of "message too big", and the caller must be able to tell.
    ws->read_message_max(0);
    std::uint64_t limit = readLimit.load();
    if (limit == 0 || limit > (std::uint64_t{1} << 62)) limit = std::uint64_t{1} << 62;
    readMore(done, limit);
  }

  void readMore(const ReadDone& done, std::uint64_t limit) {
    // At most one byte past the limit, enough to know it was passed.
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1 - readBuffer.size(), 1u << 20));
    ws->async_read_some(readBuffer, room, [this, done, limit](error_code ec, std::size_t) {
      if (ec) {
        readFailure = readError(ec);
        return done->set(std::unexpected(*readFailure));
      }
      if (readBuffer.size() > limit) return tooBig(done, limit);
      if (!ws->is_message_done()) return readMore(done, limit);
      Message msg{!ws->got_text(), beast::buffers_to_string(readBuffer.data())};
      readBuffer.clear();
      done->set(std::move(msg));
    });
  }

  void tooBig(const ReadDone& done, std::uint64_t limit) {
    readFailure = base::Error::mark(
        kMessageTooBig,
        base::Error(fmt::format("{}: más de {} bytes", kMessageTooBig.text, limit)));
    done->set(std::unexpected(*readFailure));
    readBuffer.clear();
    if (closed || closing) return;
    // Tell the peer why (1009), then drop the connection whatever it answers: the rest of the
    // message is not worth reading.
    closing = true;
    ws->async_close(websocket::close_code::too_big, [this](error_code) { closeNowHere(); });
    closeTimer.expires_after(std::chrono::seconds(2));
    closeTimer.async_wait([this](error_code ec) {
      if (!ec) closeNowHere();
    });
  }

  base::Error readError(error_code ec) {
    if (closed) return detail::cancelledError();
    if (ec == websocket::error::closed) {
      CloseStatus status{static_cast<std::uint16_t>(ws->reason().code),
                         std::string(ws->reason().reason.c_str())};
      {
        std::lock_guard lock(closeMu);
        peerClose = status;
      }
      std::string detail = status.code == 0 ? std::string("sin código")
                           : status.reason.empty()
                               ? std::to_string(status.code)
                               : fmt::format("{} {}", status.code, status.reason);
      return base::Error::mark(kPeerClosed,
                               base::Error(fmt::format("{} ({})", kPeerClosed.text, detail)));
    }
    return base::Error::fromCode(ec, "lectura del WebSocket");
  }

  base::Error writeError(error_code ec) const {
    if (closed) return detail::cancelledError();
    return base::Error::fromCode(ec, "escritura en el WebSocket");
  }

  void pump() {
    if (writing || queue.empty()) return;
    if (closed || closing) {
      for (auto& item : queue) item.done->set(std::unexpected(detail::cancelledError()));
      queue.clear();
      return;
    }
    writing = true;
    Outgoing& item = queue.front();
    if (item.kind == Outgoing::Kind::Close) closing = true;
    auto finish = [this](error_code ec) {
      Outgoing done = std::move(queue.front());
      queue.pop_front();
      writing = false;
      if (ec) {
        done.done->set(std::unexpected(writeError(ec)));
      } else {
        done.done->set(base::ok());
      }
      pump();
    };
    if (item.kind == Outgoing::Kind::Close) {
      ws->async_close(item.reason, finish);
      return;
    }
    ws->text(item.kind == Outgoing::Kind::Text);
    ws->async_write(asio::buffer(item.data), [finish](error_code ec, std::size_t) { finish(ec); });
  }

  void enqueue(Outgoing item) {
    if (closed || closing) {
      item.done->set(std::unexpected(detail::cancelledError()));
      return;
    }
    queue.push_back(std::move(item));
    pump();
  }

  // --- callers' side ---

  base::Status send(Outgoing item, Duration limit, const char* what) {
    Done done = std::make_shared<Completion<base::Status>>();
    item.done = done;
    asio::post(io, [this, item = std::move(item)]() mutable { enqueue(std::move(item)); });
    if (limit.count() <= 0) return done->wait();
    auto result = done->waitFor(limit);
    if (!result) {
      closeNow();
      return std::unexpected(detail::timeoutError(what));
    }
    return std::move(*result);
  }

  void closeNow() {
    asio::post(io, [this] { closeNowHere(); });
  }
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  impl_->shutdown();
}

base::Result<std::unique_ptr<WebSocket>> WebSocket::dial(const DialOptions& opts,
                                                         std::string_view target, Duration limit,
                                                         std::vector<Header> headers) {
  if (auto bad = checkHeaders(headers); !bad) return std::unexpected(bad.error());
  if (target.find_first_of(" \r\n") != std::string_view::npos) {
    return base::fail(fmt::format("petición no válida: {}", target));
  }
  auto impl = std::make_shared<Impl>();
  impl->start();
  auto st = std::make_shared<CallState>();
  Duration bound = limit;
  if (opts.overallTimeout.count() > 0 && (bound.count() <= 0 || opts.overallTimeout < bound)) {
    bound = opts.overallTimeout;
  }
  st->deadline = detail::deadlineAfter(bound);
  auto done = std::make_shared<Completion<base::Status>>();
  asio::co_spawn(
      impl->io,
      impl->connect(opts, std::string(target.empty() ? "/" : target), std::move(headers), st),
      [done](std::exception_ptr e, base::Status s) {
        if (!e) {
          done->set(std::move(s));
          return;
        }
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          done->set(base::fail(fmt::format("error interno del cliente WebSocket: {}", ex.what())));
        }
      });
  base::Status result;
  {
    Impl* raw = impl.get();
    std::stop_callback onStop(opts.stop,
                              [raw, st] { asio::post(raw->io, [st] { st->cancel(); }); });
    result = done->wait();
  }
  if (!result) {
    impl->shutdown();
    return std::unexpected(result.error());
  }
  Impl* raw = impl.get();
  impl->onStop.emplace(opts.stop, std::function<void()>([raw] { raw->closeNow(); }));
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

void WebSocket::setReadLimit(std::uint64_t bytes) {
  impl_->readLimit = bytes;
}

base::Result<Message> WebSocket::read() {
  auto done = std::make_shared<Completion<base::Result<Message>>>();
  Impl* im = impl_.get();
  asio::post(im->io, [im, done] { im->startRead(done); });
  return done->wait();
}

base::Status WebSocket::writeText(std::string_view text, Duration limit) {
  return impl_->send({Impl::Outgoing::Kind::Text, std::string(text), {}, nullptr}, limit,
                     "escritura en el WebSocket");
}

base::Status WebSocket::writeBinary(std::string_view data, Duration limit) {
  return impl_->send({Impl::Outgoing::Kind::Binary, std::string(data), {}, nullptr}, limit,
                     "escritura en el WebSocket");
}

const bool WebSocket::kPingWaitsForPong = true;

base::Status WebSocket::ping(Duration pongLimit) {
  auto done = std::make_shared<Completion<base::Status>>();
  Impl* im = impl_.get();
  asio::post(im->io, [im, done] {
    if (im->closed) {
      done->set(std::unexpected(detail::cancelledError()));
      return;
    }
    if (im->pinging) {
      done->set(base::fail("ya hay un ping en curso"));
      return;
    }
    im->pinging = true;
    std::string payload = std::to_string(++im->pingSeq);
    im->pongWaiters[payload] = done;
    im->ws->async_ping(websocket::ping_data(payload.c_str()), [im, payload, done](error_code ec) {
      im->pinging = false;
      if (!ec) return;
      im->pongWaiters.erase(payload);
      done->set(std::unexpected(im->writeError(ec)));
    });
  });
  if (pongLimit.count() <= 0) return done->wait();
  auto result = done->waitFor(pongLimit);
  if (result) return std::move(*result);
  asio::post(im->io, [im, done] {
    std::erase_if(im->pongWaiters, [&](const auto& entry) { return entry.second == done; });
  });
  return std::unexpected(detail::timeoutError("el servidor no responde al ping"));
}

base::Status WebSocket::close(std::uint16_t code, std::string_view reason, Duration limit) {
  Impl::Outgoing item{Impl::Outgoing::Kind::Close, {}, {}, nullptr};
  item.reason =
      websocket::close_reason(static_cast<websocket::close_code>(code), clipReason(reason));
  return impl_->send(std::move(item), limit, "cierre del WebSocket");
}

void WebSocket::closeNow() {
  impl_->closeNow();
}

std::optional<CloseStatus> WebSocket::peerClose() const {
  std::lock_guard lock(impl_->closeMu);
  return impl_->peerClose;
}

std::uint16_t WebSocket::port() const {
  return impl_->port;
}

}  // namespace tolvo::net
