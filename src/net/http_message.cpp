// The parts of the HTTP contract that do not depend on the network stack underneath.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "net/http.h"
#include "net/http_reason.h"

namespace tolvo::net {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string Response::statusLine() const {
  if (reason.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

std::string Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (sameName(h.name, name)) return h.value;
  }
  return {};
}

Request jsonRequest(std::string method, std::string target, std::string jsonBody) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(jsonBody);
  r.contentType = "application/json";
  return r;
}

base::Status checkHeaders(const std::vector<Header>& headers) {
  // A line break in a name or value would let the text of a header become a request of its own.
  for (const auto& h : headers) {
    bool badName = h.name.empty() || h.name.find_first_of(":\r\n", 0) != std::string::npos ||
                   h.name.find('\0') != std::string::npos;
    bool badValue = h.value.find_first_of("\r\n") != std::string::npos ||
                    h.value.find('\0') != std::string::npos;
    if (badName || badValue) return base::fail(fmt::format("cabecera no válida: {}", h.name));
  }
  return base::ok();
}

base::Status checkRequestLine(std::string_view method, std::string_view target) {
  if (method.empty() || method.find_first_of(" \r\n") != std::string_view::npos ||
      target.find_first_of(" \r\n") != std::string_view::npos) {
    return base::fail(fmt::format("petición no válida: {} {}", method, target));
  }
  return base::ok();
}

namespace detail {

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace detail

namespace detail {

bool deliverBody(Response& resp, const BodyStream* sink, std::uint64_t cap, std::string_view got) {
  const std::uint64_t room = cap - resp.bodyBytes;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(got.size(), room));
  std::string_view piece = got.substr(0, take);
  if (take > 0) {
    if (sink != nullptr) {
      if (sink->onChunk) {
        if (auto s = sink->onChunk(piece); !s) {
          resp.bodyError = s.error();
          return false;
        }
      }
    } else {
      resp.body.append(piece);
    }
    resp.bodyBytes += take;
  }
  if (take < got.size()) {
    resp.truncated = true;
    return false;
  }
  return true;
}

}  // namespace detail

}  // namespace tolvo::net
