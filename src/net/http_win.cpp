// The HTTPS client over WinHTTP: one session per request, the ports walked in order.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "net/http.h"
#include "net/http_reason.h"
#include "net/winhttp_win.h"

namespace tolvo::net {

namespace {

using detail::Clock;

constexpr DWORD kChunk = 64 * 1024;

// Reads the body of an answer into `resp` (or its stream) up to the limit.
void readBody(detail::Exchange& ex, const detail::Watchdog& dog, const Request& req,
              Response& resp) {
  const BodyStream* sink = req.stream;
  const std::uint64_t cap = sink != nullptr ? sink->maxBytes : req.maxBody;
  std::vector<char>& chunk = ex.done->readBuffer(kChunk);
  for (;;) {
    ex.done->arm(detail::Completions::kRead);
    DWORD code = NO_ERROR;
    DWORD got = 0;
    if (!ex.request->with([&](HINTERNET h) {
          if (WinHttpReadData(h, chunk.data(), kChunk, nullptr)) return true;
          code = GetLastError();
          return false;
        })) {
    } else {
      const auto r = ex.done->wait(detail::Completions::kRead);
      code = r.error;
      got = r.bytes;
    }
    if (code != NO_ERROR) {
      const std::string what = fmt::format("cuerpo de la respuesta de {}", ex.where);
      resp.bodyError = dog.cancelled()  ? detail::cancelledError()
                       : dog.timedOut() ? detail::timeoutError(what)
                                        : detail::winhttpError(code, what);
      return;
    }
    if (got == 0) return;
    if (!detail::deliverBody(resp, sink, cap, std::string_view(chunk.data(), got))) return;
  }
}

}  // namespace

base::Result<Response> request(const DialOptions& opts, const Request& req) {
  if (auto bad = checkHeaders(req.headers); !bad) return std::unexpected(bad.error());
  if (auto bad = checkRequestLine(req.method, req.target); !bad) {
    return std::unexpected(bad.error());
  }
  auto proxy = detail::prepare(opts);
  if (!proxy) return std::unexpected(proxy.error());

  detail::RequestPlan plan;
  plan.method = req.method;
  plan.target = req.target.empty() ? "/" : req.target;
  plan.headers.push_back({"Connection", "close"});
  if (!req.contentType.empty()) plan.headers.push_back({"Content-Type", req.contentType});
  plan.headers.insert(plan.headers.end(), req.headers.begin(), req.headers.end());

  const auto overall = detail::deadlineAfter(opts.overallTimeout);
  std::optional<base::Error> last;
  for (std::uint16_t port : opts.ports) {
    if (opts.stop.stop_requested()) return std::unexpected(detail::cancelledError());
    if (Clock::now() >= overall) {
      return std::unexpected(last ? *last
                                  : detail::timeoutError(fmt::format("conectar con {}", port)));
    }
    auto ex = detail::openExchange(opts, *proxy, port, plan);
    if (!ex) return std::unexpected(ex.error());
    auto handle = (*ex)->request;
    detail::Watchdog dog(opts.stop, overall, [handle, done = (*ex)->done] {
      handle->close();
      done->abandon();
    });
    if (auto st = detail::sendAndReceive(**ex, req.body, dog, opts, overall); !st) {
      last = st.error();
      if (dog.cancelled()) return std::unexpected(*last);
      continue;
    }
    Response resp;
    detail::readHead(**ex, resp);
    if ((*ex)->viaProxy && resp.status == 407) {
      // The proxy's own refusal of the tunnel: no answer from the server.
      last = base::Error(fmt::format("el {} rechaza el túnel hacia {}: {}", (*ex)->where,
                                     hostHeader(opts.host, port), resp.statusLine()));
      continue;
    }
    if (req.stream != nullptr && req.stream->onHead && !req.stream->onHead(resp)) return resp;
    if (req.method != "HEAD") readBody(**ex, dog, req, resp);
    return resp;
  }
  return std::unexpected(*last);
}

}  // namespace tolvo::net
