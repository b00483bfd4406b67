// The one way this program opens a TLS connection to the console server: every HTTP request and
// every WebSocket goes through the same dialler, so time limits, certificate checks and the proxy
// taken from the environment behave the same everywhere.
//
// Error rule for the whole package: a function that returns an error here failed at the network
// level (name lookup, TCP connect, proxy tunnel, TLS, time limit, connection lost, cancellation).
// HTTP answers of any status are not errors (see http.h). Network errors keep the system error code
// (`err.code()`, `err.is(std::errc::timed_out)`), so the console link can mark them with its own
// marker (`Error::mark(kNetError, err)`).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvo::net {

using Duration = std::chrono::milliseconds;

// A time limit ran out (connect, handshake, overall, write, pong). Errors carrying it also answer
// `is(std::errc::timed_out)`.
inline const base::ErrorMarker kTimeout{"tiempo de espera agotado"};
// The caller's stop token was triggered (or the connection was closed locally) during the call.
inline const base::ErrorMarker kCancelled{"operación cancelada"};

// Proxy variables as read from the environment (or set by a test). Empty texts mean unset.
struct ProxySettings {
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string allProxy;    // ALL_PROXY, else all_proxy (used when httpsProxy is empty)
  std::string noProxy;     // NO_PROXY, else no_proxy

  // Reads the variables now; the upper-case name wins when both spellings are set and non-empty.
  static ProxySettings fromEnvironment();
};

// Where the CONNECT tunnel goes for one destination.
struct ProxyRoute {
  std::string host;           // proxy host, without brackets
  std::uint16_t port = 0;     // 80 when the proxy URL names none
  std::string authorization;  // "Basic ..." from user:password in the proxy URL, else empty
  std::string user, password;  // the same credentials, decoded (for stacks that build the header)
  std::string display;        // "host:port" for error texts (never the credentials)
};

// The proxy to use for host:port under `settings`, or nullopt for a direct connection.
// NO_PROXY is a comma-separated list: "*" (everything), a host name ("example.com" matches it and
// its subdomains, ".example.com" only subdomains), an IP address or CIDR block, each optionally
// with ":port". Only http:// proxies (or a bare host:port) are supported; any other scheme is an
// error ("esquema de proxy no admitido: ...").
base::Result<std::optional<ProxyRoute>> proxyFor(const ProxySettings& settings,
                                                 std::string_view host, std::uint16_t port);

struct DialOptions {
  // The server as configured: a name, an IPv4 literal or an IPv6 literal (brackets optional).
  std::string host;
  // Tried in order; the first port whose TCP connect, proxy tunnel and TLS handshake succeed is
  // used. The error of the last port is returned when none does.
  std::vector<std::uint16_t> ports{443};
  // Skip certificate and host-name verification (TLS 1.2 minimum still applies).
  bool insecure = false;
  // Extra PEM file of trusted certificates, added to the system store (tests, demo). Linux
  // only: on Windows the trusted roots are the system store's alone (where companies put their
  // own), and a non-empty caFile is refused before any traffic.
  std::string caFile;
  Duration connectTimeout{6000};    // per port: name lookup plus TCP connect (plus proxy tunnel)
  Duration handshakeTimeout{8000};  // per port: TLS handshake
  Duration overallTimeout{25000};   // the whole call: every port, and for HTTP the whole body
  // (a zero limit means none of its own)
  // nullopt: the process environment at the time of each call.
  std::optional<ProxySettings> proxy;
  // Triggering it aborts the call in progress with an error carrying kCancelled.
  std::stop_token stop;
};

// Base URL of the console server for one port: "https://host" for 443, "https://host:port"
// otherwise, with an IPv6 literal in brackets ("https://[::1]:8443").
std::string baseURL(std::string_view host, std::uint16_t port);

// The same with the scheme "wss", followed by `path` ("wss://host:8443/api/v1/ws").
std::string webSocketURL(std::string_view host, std::uint16_t port, std::string_view path);

// The Host header value: like the authority of baseURL (no port for 443, IPv6 in brackets).
std::string hostHeader(std::string_view host, std::uint16_t port);

// A split "https://" or "wss://" URL. The host has no brackets; the port defaults to 443; the
// target is the path plus query, "/" when empty.
struct URL {
  std::string scheme;
  std::string host;
  std::uint16_t port = 443;
  std::string target;
};
base::Result<URL> parseURL(std::string_view url);

}  // namespace tolvo::net
