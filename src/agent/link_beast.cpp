// The console link's transport over Boost.Beast and OpenSSL: TLS 1.2 or later, certificate
// and host-name checks unless insecure, connect / handshake / overall limits.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "agent/link.h"

namespace tolvo::agent {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

base::Error netErr(std::string_view what, const error_code& ec) {
  return base::Error(fmt::format("{}: {}", what, ec.message()));
}

struct Url {
  std::string host;  // without brackets
  std::string port;
  std::string target;
};

base::Result<Url> parseUrl(std::string_view url) {
  Url u;
  std::string_view rest;
  std::string defPort;
  if (url.starts_with("https://")) {
    rest = url.substr(8), defPort = "443";
  } else if (url.starts_with("wss://")) {
    rest = url.substr(6), defPort = "443";
  } else {
    return base::fail(fmt::format("dirección no válida: {}", url));
  }
  auto slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (hostport.starts_with("[")) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return base::fail("dirección IPv6 no válida");
    u.host = hostport.substr(1, close - 1);
    auto after = hostport.substr(close + 1);
    u.port = after.starts_with(":") ? std::string(after.substr(1)) : defPort;
  } else {
    auto colon = hostport.rfind(':');
    u.host = hostport.substr(0, colon);
    u.port = colon == std::string_view::npos ? defPort : std::string(hostport.substr(colon + 1));
  }
  if (u.host.empty()) return base::fail(fmt::format("dirección sin servidor: {}", url));
  return u;
}

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

base::Result<std::shared_ptr<ssl::context>> makeContext(const LinkOptions& o) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  if (o.insecure) {
    ctx->set_verify_mode(ssl::verify_none);
    return ctx;
  }
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (!o.extraCaPem.empty()) {
    ctx->add_certificate_authority(asio::buffer(o.extraCaPem), ec);
    if (ec) return std::unexpected(netErr("certificado de confianza no válido", ec));
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// Runs the io_context until `done`, closing the socket when `stop` fires.
template <typename Lowest>
void runUntil(asio::io_context& ioc, Lowest& lowest, std::stop_token stop, const bool& done) {
  std::stop_callback cb(stop, [&] { asio::post(ioc, [&] { lowest.cancel(); }); });
  ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
}

using TlsStream = ssl::stream<beast::tcp_stream>;

// Resolves, connects and shakes hands on `stream`, on the caller's thread.
base::Status openTls(asio::io_context& ioc, TlsStream& stream, const Url& u, const LinkOptions& o,
                     std::stop_token stop, Clock::time_point deadline) {
  auto& tcpS = beast::get_lowest_layer(stream);
  tcp::resolver resolver(ioc);
  error_code ec;
  auto endpoints = resolver.resolve(u.host, u.port, ec);
  if (ec) return base::fail(netErr("no se encuentra " + u.host, ec));
  bool done = false;
  tcpS.expires_at(std::min(deadline, Clock::now() + o.limits.connect));
  tcpS.async_connect(endpoints, [&](error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  runUntil(ioc, tcpS, stop, done);
  if (ec) return base::fail(netErr("no se pudo conectar", ec));

  if (!isIpLiteral(u.host)) SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str());
  if (!o.insecure) stream.set_verify_callback(ssl::host_name_verification(u.host));
  done = false;
  tcpS.expires_at(std::min(deadline, Clock::now() + o.limits.handshake));
  stream.async_handshake(ssl::stream_base::client, [&](error_code e) {
    ec = e;
    done = true;
  });
  runUntil(ioc, tcpS, stop, done);
  if (ec) return base::fail(netErr("fallo en la negociación TLS", ec));
  return base::ok();
}

class BeastResponse : public HttpResponse {
 public:
  BeastResponse(std::unique_ptr<asio::io_context> ioc, std::shared_ptr<ssl::context> ctx,
                std::unique_ptr<TlsStream> stream, std::stop_token stop,
                Clock::time_point deadline)
      : ioc_(std::move(ioc)), ctx_(std::move(ctx)), stream_(std::move(stream)),
        stop_(std::move(stop)), deadline_(deadline) {
    parser_.body_limit(boost::none);
  }
  ~BeastResponse() override {
    error_code ec;
    beast::get_lowest_layer(*stream_).socket().close(ec);
  }

  base::Status readHeader() {
    bool done = false;
    error_code ec;
    beast::get_lowest_layer(*stream_).expires_at(deadline_);
    http::async_read_header(*stream_, buf_, parser_, [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    runUntil(*ioc_, beast::get_lowest_layer(*stream_), stop_, done);
    if (ec) return base::fail(netErr("sin respuesta del servidor", ec));
    return base::ok();
  }

  int status() const override { return static_cast<int>(parser_.get().result_int()); }
  std::string reason() const override {
    auto r = parser_.get().reason();
    if (r.empty()) r = http::obsolete_reason(parser_.get().result());
    return std::string(r);
  }

  base::Result<std::size_t> read(std::span<char> out) override {
    if (parser_.is_done() || out.empty()) return std::size_t{0};
    parser_.get().body().data = out.data();
    parser_.get().body().size = out.size();
    bool done = false;
    error_code ec;
    beast::get_lowest_layer(*stream_).expires_at(deadline_);
    http::async_read_some(*stream_, buf_, parser_, [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    runUntil(*ioc_, beast::get_lowest_layer(*stream_), stop_, done);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return std::unexpected(netErr("lectura interrumpida", ec));
    return out.size() - parser_.get().body().size;
  }

 private:
  std::unique_ptr<asio::io_context> ioc_;
  std::shared_ptr<ssl::context> ctx_;
  std::unique_ptr<TlsStream> stream_;
  std::stop_token stop_;
  Clock::time_point deadline_;
  beast::flat_buffer buf_;
  http::response_parser<http::buffer_body> parser_;
};

class BeastHttp : public HttpClient {
 public:
  explicit BeastHttp(LinkOptions o) : opt_(std::move(o)) {}

  base::Result<std::unique_ptr<HttpResponse>> request(std::stop_token stop,
                                                      const HttpRequest& req) override {
    auto u = parseUrl(req.url);
    if (!u) return std::unexpected(u.error());
    auto ctx = makeContext(opt_);
    if (!ctx) return std::unexpected(ctx.error());
    const auto deadline = Clock::now() + opt_.limits.overall;
    auto ioc = std::make_unique<asio::io_context>();
    auto stream = std::make_unique<TlsStream>(*ioc, **ctx);
    if (auto st = openTls(*ioc, *stream, *u, opt_, stop, deadline); !st) {
      return std::unexpected(st.error());
    }
    http::request<http::string_body> msg(
        http::string_to_verb(req.method), u->target, 11);
    msg.set(http::field::host, req.url.substr(req.url.find("//") + 2,
                                              req.url.find('/', req.url.find("//") + 2) -
                                                  req.url.find("//") - 2));
    msg.set(http::field::user_agent, "tolvo-nirvel");
    for (const auto& [k, v] : req.headers) msg.set(k, v);
    msg.body() = req.body;
    msg.prepare_payload();
    bool done = false;
    error_code ec;
    auto& tcpS = beast::get_lowest_layer(*stream);
    tcpS.expires_at(deadline);
    http::async_write(*stream, msg, [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    runUntil(*ioc, tcpS, stop, done);
    if (ec) return std::unexpected(netErr("no se pudo enviar la petición", ec));
    auto resp = std::make_unique<BeastResponse>(std::move(ioc), std::move(*ctx), std::move(stream),
                                                stop, deadline);
    if (auto st = resp->readHeader(); !st) return std::unexpected(st.error());
    return std::unique_ptr<HttpResponse>(std::move(resp));
  }

 private:
  LinkOptions opt_;
};

// A WebSocket connection whose I/O runs on its own thread; the public calls post work there
// and wait for the result.
class BeastWs : public WsConnection, public std::enable_shared_from_this<BeastWs> {
 public:
  BeastWs(std::shared_ptr<ssl::context> ctx)
      : ctx_(std::move(ctx)), work_(asio::make_work_guard(ioc_)), ws_(ioc_, *ctx_) {}

  ~BeastWs() override {
    abort();
    work_.reset();
    ioc_.stop();
    if (io_.joinable()) io_.join();
  }

  base::Status open(const Url& u, const LinkOptions& o, std::stop_token stop,
                    Clock::time_point deadline) {
    if (auto st = openTls(ioc_, ws_.next_layer(), u, o, stop, deadline); !st) return st;
    auto& tcpS = beast::get_lowest_layer(ws_);
    const std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    bool done = false;
    error_code ec;
    tcpS.expires_at(deadline);
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
      r.set(http::field::user_agent, "tolvo-nirvel");
    }));
    ws_.async_handshake(host + ":" + u.port, u.target, [&](error_code e) {
      ec = e;
      done = true;
    });
    runUntil(ioc_, tcpS, stop, done);
    if (ec) return base::fail(netErr("no se pudo abrir el canal", ec));
    tcpS.expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(5);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        std::lock_guard lock(pongMu_);
        ++pongs_;
        pongCv_.notify_all();
      }
    });
    io_ = std::thread([this] { ioc_.run(); });
    return base::ok();
  }

  void setReadLimit(std::size_t bytes) override {
    post([this, bytes] { ws_.read_message_max(bytes); }).wait();
  }

  base::Status send(std::string_view text, std::chrono::milliseconds limit) override {
    std::lock_guard writeLock(writeMu_);  // one message at a time
    auto data = std::make_shared<std::string>(text);
    return runTimed(limit, "no se pudo enviar", [this, data](auto done) {
      ws_.text(true);
      ws_.async_write(asio::buffer(*data), [data, done](error_code e, std::size_t) { done(e); });
    });
  }

  base::Result<std::string> read(std::stop_token stop) override {
    auto buf = std::make_shared<beast::flat_buffer>();
    auto promise = std::make_shared<std::promise<error_code>>();
    auto fut = promise->get_future();
    asio::post(ioc_, [this, buf, promise] {
      ws_.async_read(*buf, [this, promise](error_code e, std::size_t) {
        if (e == websocket::error::closed) {
          std::lock_guard lock(stateMu_);
          closeInfo_ = CloseInfo{ws_.reason().code, std::string(ws_.reason().reason.data(), ws_.reason().reason.size())};
        }
        promise->set_value(e);
      });
    });
    std::stop_callback cb(stop, [this] { abort(); });
    error_code ec = fut.get();
    if (ec) {
      if (auto info = peerClose(); info && ec == websocket::error::closed) {
        return base::fail(
            fmt::format("el servidor cerró el canal ({} {})", info->code, info->reason));
      }
      return std::unexpected(netErr("canal interrumpido", ec));
    }
    return beast::buffers_to_string(buf->data());
  }

  std::optional<CloseInfo> peerClose() const override {
    std::lock_guard lock(stateMu_);
    return closeInfo_;
  }

  base::Status ping(std::chrono::milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    uint64_t before;
    {
      std::lock_guard lock(pongMu_);
      before = pongs_;
    }
    if (auto st = runTimed(limit, "no se pudo enviar el ping", [this](auto done) {
          ws_.async_ping({}, [done](error_code e) { done(e); });
        });
        !st) {
      return st;
    }
    std::unique_lock lock(pongMu_);
    if (!pongCv_.wait_until(lock, deadline, [&] { return pongs_ != before || aborted_; }) ||
        pongs_ == before) {
      return base::fail("sin respuesta al ping");
    }
    return base::ok();
  }

  base::Status close(int code, std::string_view reason) override {
    websocket::close_reason r(static_cast<websocket::close_code>(code), std::string(reason));
    return runTimed(std::chrono::seconds(5), "no se pudo cerrar el canal", [this, r](auto done) {
      ws_.async_close(r, [done](error_code e) { done(e); });
    });
  }

  void abort() override {
    {
      std::lock_guard lock(pongMu_);
      aborted_ = true;
      pongCv_.notify_all();
    }
    asio::post(ioc_, [this] {
      error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
    });
  }

 private:
  template <typename F>
  std::future<void> post(F f) {
    auto p = std::make_shared<std::promise<void>>();
    auto fut = p->get_future();
    asio::post(ioc_, [p, f = std::move(f)] {
      f();
      p->set_value();
    });
    return fut;
  }

  // Starts an operation on the I/O thread; when it does not finish within `limit` the
  // connection is dropped, which ends it.
  template <typename Start>
  base::Status runTimed(std::chrono::milliseconds limit, std::string_view what, Start start) {
    auto promise = std::make_shared<std::promise<error_code>>();
    auto fut = promise->get_future();
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto done = [promise, once](error_code e) {
      if (!once->exchange(true)) promise->set_value(e);
    };
    asio::post(ioc_, [start, done] { start(done); });
    if (fut.wait_for(limit) == std::future_status::timeout) {
      abort();
      fut.wait();
      return base::fail(fmt::format("{}: tiempo agotado", what));
    }
    error_code ec = fut.get();
    if (ec) return base::fail(netErr(what, ec));
    return base::ok();
  }

  std::shared_ptr<ssl::context> ctx_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  websocket::stream<TlsStream> ws_;  // touched only on the I/O thread once open
  std::thread io_;
  std::mutex writeMu_;
  mutable std::mutex stateMu_;
  std::optional<CloseInfo> closeInfo_;  // guarded by stateMu_
  std::mutex pongMu_;
  std::condition_variable pongCv_;
  uint64_t pongs_ = 0;   // guarded by pongMu_
  bool aborted_ = false;  // guarded by pongMu_
};

class BeastTransport : public Transport {
 public:
  std::unique_ptr<HttpClient> http(const LinkOptions& options) override {
    return std::make_unique<BeastHttp>(options);
  }

  base::Result<std::shared_ptr<WsConnection>> dialWebSocket(std::stop_token stop,
                                                            std::string_view url,
                                                            const LinkOptions& options,
                                                            std::chrono::milliseconds limit) override {
    auto u = parseUrl(url);
    if (!u) return std::unexpected(u.error());
    auto ctx = makeContext(options);
    if (!ctx) return std::unexpected(ctx.error());
    auto ws = std::make_shared<BeastWs>(std::move(*ctx));
    const auto deadline = Clock::now() + std::min(limit, options.limits.overall);
    if (auto st = ws->open(*u, options, stop, deadline); !st) return std::unexpected(st.error());
    return std::shared_ptr<WsConnection>(std::move(ws));
  }
};

}  // namespace

std::shared_ptr<Transport> netTransport() { return std::make_shared<BeastTransport>(); }

}  // namespace tolvo::agent
