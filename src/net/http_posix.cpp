#include "net/http.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <exception>
#include <stop_token>
#include <vector>

#include "net/http_reason.h"
#include "net/tls_dial.h"

namespace tolvo::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using detail::CallState;

constexpr std::size_t kChunk = 64 * 1024;

http::request<http::string_body> buildRequest(const DialOptions& opts, std::uint16_t port,
                                              const Request& req) {
  http::request<http::string_body> r;
  http::verb verb = http::string_to_verb(req.method);
  if (verb == http::verb::unknown) {
    r.method_string(req.method);
  } else {
    r.method(verb);
  }
  r.target(req.target.empty() ? "/" : req.target);
  r.version(11);
  r.set(http::field::host, hostHeader(opts.host, port));
  r.set(http::field::user_agent, "tolvo-nirvel");
  r.set(http::field::connection, "close");
  if (!req.contentType.empty()) r.set(http::field::content_type, req.contentType);
  for (const auto& h : req.headers) r.set(h.name, h.value);
  r.body() = req.body;
  r.prepare_payload();
  return r;
}

asio::awaitable<base::Result<Response>> exchange(DialOptions opts, const Request& req,
                                                 CallState& st) {
  auto dialed = co_await detail::dialTls(opts, st);
  if (!dialed) co_return std::unexpected(dialed.error());
  if (st.cancelled) co_return std::unexpected(detail::cancelledError());
  auto& tls = *dialed->stream;
  const std::string where = hostHeader(opts.host, dialed->port);
  detail::AbortScope abort(st, [&] { beast::get_lowest_layer(tls).cancel(); });
  if (st.deadline == detail::Clock::time_point::max()) {
    beast::get_lowest_layer(tls).expires_never();
  } else {
    beast::get_lowest_layer(tls).expires_at(st.deadline);
  }

  error_code ec;
  auto out = buildRequest(opts, dialed->port, req);
  co_await http::async_write(tls, out, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(detail::netError(ec, fmt::format("enviar a {}", where), st));

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(boost::none);                           // the limit is ours, applied below
  if (out.method() == http::verb::head) parser.skip(true);  // Content-Length without a body
  co_await http::async_read_header(tls, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_return std::unexpected(detail::netError(ec, fmt::format("respuesta de {}", where), st));
  }

  Response resp;
  resp.port = dialed->port;
  const auto& head = parser.get();
  resp.status = head.result_int();
  resp.reason = std::string(head.reason());
  if (resp.reason.empty()) resp.reason = std::string(http::obsolete_reason(head.result()));
  for (const auto& field : head) {
    resp.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }

  const BodyStream* sink = req.stream;
  if (sink != nullptr && sink->onHead && !sink->onHead(resp)) co_return resp;
  const std::uint64_t cap = sink != nullptr ? sink->maxBytes : req.maxBody;

  std::vector<char> chunk(kChunk);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    co_await http::async_read(tls, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = chunk.size() - parser.get().body().size;
    if (got > 0 && !detail::deliverBody(resp, sink, cap, std::string_view(chunk.data(), got))) {
      break;
    }
    if (ec) {
      resp.bodyError = detail::netError(ec, fmt::format("cuerpo de la respuesta de {}", where), st);
      break;
    }
  }
  co_return resp;
}

}  // namespace

base::Result<Response> request(const DialOptions& opts, const Request& req) {
  if (auto bad = checkHeaders(req.headers); !bad) return std::unexpected(bad.error());
  if (auto bad = checkRequestLine(req.method, req.target); !bad) {
    return std::unexpected(bad.error());
  }
  asio::io_context io;
  CallState st;
  st.deadline = detail::deadlineAfter(opts.overallTimeout);
  std::optional<base::Result<Response>> result;
  asio::co_spawn(io, exchange(opts, req, st), [&](std::exception_ptr e, base::Result<Response> r) {
    if (!e) {
      result = std::move(r);
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      result = base::fail(fmt::format("error interno del cliente HTTP: {}", ex.what()));
    }
  });
  std::stop_callback onStop(opts.stop, [&] { asio::post(io, [&st] { st.cancel(); }); });
  try {
    io.run();
  } catch (const std::exception& ex) {
    return base::fail(fmt::format("error interno del cliente HTTP: {}", ex.what()));
  }
  if (!result) return base::fail("error interno del cliente HTTP: sin resultado");
  return std::move(*result);
}

}  // namespace tolvo::net
