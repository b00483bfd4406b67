#include "net/tls_dial.h"

#include "net/tls_roots.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace tolvo::net::detail {

namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

struct Watchdog::State {
  explicit State(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::function<void()> fire;
  bool armed = true;
  bool fired = false;
};

Watchdog::Watchdog(const asio::any_io_executor& ex, Clock::time_point deadline,
                   std::function<void()> fire)
    : state_(std::make_shared<State>(ex)) {
  state_->fire = std::move(fire);
  state_->timer.expires_at(deadline);
  state_->timer.async_wait([s = state_](error_code ec) {
    if (ec || !s->armed) return;
    s->fired = true;
    s->fire();
  });
}

Watchdog::~Watchdog() {
  state_->armed = false;
  state_->timer.cancel();
}

bool Watchdog::fired() const {
  return state_->fired;
}

Clock::time_point deadlineAfter(Duration d, Clock::time_point cap) {
  auto now = Clock::now();
  if (d.count() <= 0) return cap;  // zero means no limit of its own
  if (cap != Clock::time_point::max() && cap - now <= d) return cap;
  return now + d;
}

base::Error timeoutError(const std::string& what) {
  return base::Error::mark(
      kTimeout, base::Error::fromCode(std::make_error_code(std::errc::timed_out),
                                      fmt::format("tiempo de espera agotado: {}", what)));
}

base::Error cancelledError() {
  return base::Error::mark(
      kCancelled, base::Error::fromCode(std::make_error_code(std::errc::operation_canceled),
                                        std::string(kCancelled.text)));
}

base::Error netError(error_code ec, const std::string& what, const CallState& st) {
  if (st.cancelled) return cancelledError();
  if (ec == beast::error::timeout || ec == boost::system::errc::timed_out)
    return timeoutError(what);
  return base::Error::fromCode(ec, what);
}

namespace {

constexpr auto kUserAgent = "tolvo-nirvel";

bool isIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string authority(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<std::shared_ptr<ssl::context>> makeContext(const DialOptions& opts) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return base::fail("no se puede exigir TLS 1.2");
  }
  if (opts.insecure) {
    ctx->set_verify_mode(ssl::verify_none);
    return ctx;
  }
  error_code ec;
  ctx->set_verify_mode(ssl::verify_peer, ec);
  // A machine without a system store still works with an explicit CA file, so an error here is
  // not fatal on its own: the handshake will say so if nothing can be verified.
  (void)addSystemRoots(ctx->native_handle());
  if (!opts.caFile.empty()) {
    ctx->load_verify_file(opts.caFile, ec);
    if (ec) {
      return std::unexpected(base::Error::fromCode(
          ec, fmt::format("no se pueden leer los certificados de {}", opts.caFile)));
    }
  }
  return ctx;
}

// The TLS failure with OpenSSL's verdict on the certificate, which says far more than the
// handshake's own error ("self-signed certificate", "hostname mismatch").
base::Error tlsError(error_code ec, TlsStream& tls, const std::string& where, const CallState& st) {
  long verdict = SSL_get_verify_result(tls.native_handle());
  if (!st.cancelled && ec != beast::error::timeout && verdict != X509_V_OK) {
    return base::Error::fromCode(
        ec, fmt::format("negociación TLS con {}: certificado no válido ({})", where,
                        X509_verify_cert_error_string(verdict)));
  }
  return netError(ec, fmt::format("negociación TLS con {}", where), st);
}

// Opens the TCP connection (through the proxy tunnel when there is one) and returns it.
asio::awaitable<base::Result<beast::tcp_stream>> connectTcp(const std::string& host,
                                                            std::uint16_t port,
                                                            const std::optional<ProxyRoute>& proxy,
                                                            Clock::time_point deadline,
                                                            CallState& st) {
  auto ex = co_await asio::this_coro::executor;
  const std::string target = authority(host, port);
  const std::string connectHost = proxy ? proxy->host : host;
  const std::uint16_t connectPort = proxy ? proxy->port : port;
  const std::string where = proxy ? fmt::format("proxy {}", proxy->display) : target;
  error_code ec;

  tcp::resolver resolver(ex);
  tcp::resolver::results_type addresses;
  {
    AbortScope abort(st, [&] { resolver.cancel(); });
    Watchdog dog(ex, deadline, [&] { resolver.cancel(); });
    if (st.cancelled) co_return std::unexpected(cancelledError());
    addresses = co_await resolver.async_resolve(connectHost, std::to_string(connectPort),
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (dog.fired()) co_return std::unexpected(timeoutError(fmt::format("resolver {}", where)));
    if (ec) co_return std::unexpected(netError(ec, fmt::format("resolver {}", where), st));
  }

  beast::tcp_stream stream(ex);
  AbortScope abort(st, [&] { stream.cancel(); });
  if (st.cancelled) co_return std::unexpected(cancelledError());
  stream.expires_at(deadline);
  co_await stream.async_connect(addresses, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(netError(ec, fmt::format("conectar con {}", where), st));
  if (!proxy) co_return std::move(stream);

  http::request<http::empty_body> req{http::verb::connect, target, 11};
  req.set(http::field::host, target);
  req.set(http::field::user_agent, kUserAgent);
  if (!proxy->authorization.empty())
    req.set(http::field::proxy_authorization, proxy->authorization);
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(netError(ec, fmt::format("túnel por {}", where), st));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body: the tunnel starts right after the headers
  co_await http::async_read_header(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(netError(ec, fmt::format("túnel por {}", where), st));
  const auto& res = parser.get();
  if (res.result_int() / 100 != 2) {
    std::string reason(res.reason());
    if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
    co_return base::fail(fmt::format("el proxy {} rechaza el túnel hacia {}: {} {}", proxy->display,
                                     target, res.result_int(), reason));
  }
  if (buffer.size() != 0) {
    co_return base::fail(
        fmt::format("el proxy {} envía datos antes de abrir el túnel", proxy->display));
  }
  co_return std::move(stream);
}

}  // namespace

asio::awaitable<base::Result<Dialed>> dialTls(DialOptions opts, CallState& st) {
  std::string host = opts.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) co_return base::fail("no se ha indicado el servidor");
  if (opts.ports.empty()) co_return base::fail("no se ha indicado ningún puerto");
  ProxySettings proxySettings = opts.proxy ? *opts.proxy : ProxySettings::fromEnvironment();
  auto ctx = makeContext(opts);
  if (!ctx) co_return std::unexpected(ctx.error());
  const bool ipLiteral = isIPLiteral(host);

  std::optional<base::Error> last;
  for (std::uint16_t port : opts.ports) {
    if (st.cancelled) co_return std::unexpected(cancelledError());
    if (Clock::now() >= st.deadline) {
      co_return std::unexpected(
          last ? *last : timeoutError(fmt::format("conectar con {}", authority(host, port))));
    }
    auto proxy = proxyFor(proxySettings, host, port);
    if (!proxy) co_return std::unexpected(proxy.error());

    auto tcp = co_await connectTcp(host, port, *proxy,
                                   deadlineAfter(opts.connectTimeout, st.deadline), st);
    if (!tcp) {
      last = tcp.error();
      continue;
    }
    auto tls = std::make_unique<TlsStream>(std::move(*tcp), **ctx);
    if (!ipLiteral) SSL_set_tlsext_host_name(tls->native_handle(), host.c_str());
    if (!opts.insecure) {
      // OpenSSL checks the name during chain verification, so a mismatch is reported as such
      // ("hostname mismatch"); the Asio callback is the same rule seen from the application.
      X509_VERIFY_PARAM* param = SSL_get0_param(tls->native_handle());
      if (ipLiteral) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
      } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
      }
      tls->set_verify_callback(ssl::host_name_verification(host));
    }
    error_code ec;
    {
      AbortScope abort(st, [&] { beast::get_lowest_layer(*tls).cancel(); });
      beast::get_lowest_layer(*tls).expires_at(deadlineAfter(opts.handshakeTimeout, st.deadline));
      co_await tls->async_handshake(ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      last = tlsError(ec, *tls, authority(host, port), st);
      if (st.cancelled) co_return std::unexpected(*last);
      continue;
    }
    beast::get_lowest_layer(*tls).expires_never();
    co_return Dialed{*ctx, std::move(tls), port};
  }
  co_return std::unexpected(*last);
}

}  // namespace tolvo::net::detail
