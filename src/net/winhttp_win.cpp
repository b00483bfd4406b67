#include "net/winhttp_win.h"

#include <fmt/format.h>

#include "base/text.h"
#include "net/http_reason.h"

namespace tolvo::net::detail {

namespace {

class WinHttpCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "winhttp"; }
  std::string message(int code) const override {
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT:
        return "tiempo de espera agotado";
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return "no se encuentra el nombre del servidor";
      case ERROR_WINHTTP_CANNOT_CONNECT:
        return "conexión rechazada";
      case ERROR_WINHTTP_CONNECTION_ERROR:
        return "conexión interrumpida";
      case ERROR_WINHTTP_OPERATION_CANCELLED:
        return "operación cancelada";
      case ERROR_WINHTTP_SECURE_FAILURE:
        return "fallo en la negociación TLS";
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        return "error del canal seguro";
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return "respuesta no válida del servidor";
      case ERROR_WINHTTP_INVALID_URL:
        return "dirección no válida";
      case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        return "esquema no admitido";
      case ERROR_WINHTTP_SHUTDOWN:
        return "el cliente HTTP se está cerrando";
      case ERROR_WINHTTP_INCORRECT_HANDLE_STATE:
        return "estado incorrecto de la conexión";
      case ERROR_INVALID_HANDLE:
        return "la conexión ya está cerrada";
      default:
        return fmt::format("error {} de WinHTTP", code);
    }
  }
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT:
        return std::errc::timed_out;
      case ERROR_WINHTTP_CANNOT_CONNECT:
        return std::errc::connection_refused;
      case ERROR_WINHTTP_CONNECTION_ERROR:
        return std::errc::connection_reset;
      case ERROR_WINHTTP_OPERATION_CANCELLED:
        return std::errc::operation_canceled;
      default:
        return std::error_condition(code, *this);
    }
  }
};

// The certificate verdict of a secure failure, for the error text.
std::string certificateProblem(DWORD flags) {
  std::vector<std::string> parts;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) parts.push_back("emisor no reconocido");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
    parts.push_back("el nombre no coincide");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) parts.push_back("caducado");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) parts.push_back("revocado");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) parts.push_back("no válido");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) parts.push_back("uso incorrecto");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR)
    parts.push_back("error del canal seguro");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

bool setDword(HINTERNET h, DWORD option, DWORD value) {
  return WinHttpSetOption(h, option, &value, sizeof value) != FALSE;
}

std::string authority(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

DWORD millis(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return 0;  // no limit of WinHTTP's own
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<DWORD>(std::max<long long>(1, left.count()));
}

}  // namespace

void Completions::arm(Slot slot) {
  std::lock_guard lock(mu_);
  done_[slot] = false;
  results_[slot] = {};
}

Completions::Result Completions::wait(Slot slot) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_[slot] || closed_ || abandoned_; });
  if (!done_[slot]) return Result{ERROR_WINHTTP_OPERATION_CANCELLED};
  return results_[slot];
}

void Completions::abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  cv_.notify_all();
}

bool Completions::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::vector<char>& Completions::readBuffer(std::size_t size) {
  if (readBuffer_.size() < size) readBuffer_.resize(size);
  return readBuffer_;
}

DWORD Completions::secureFailure() const {
  std::lock_guard lock(mu_);
  return secureFailure_;
}

void Completions::complete(Slot slot, Result r) {
  std::lock_guard lock(mu_);
  done_[slot] = true;
  results_[slot] = r;
  cv_.notify_all();
}

void CALLBACK Completions::onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                    DWORD length) {
  if (context == 0) return;
  auto* self = reinterpret_cast<Completions*>(context);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr && length >= sizeof(DWORD)) {
        std::lock_guard lock(self->mu_);
        self->secureFailure_ = *static_cast<DWORD*>(info);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_CLOSE_COMPLETE:
      self->complete(kOther, {});
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE: {
      const Slot slot = status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE ? kRead : kWrite;
      Result r;
      if (self->webSocket_ && info != nullptr) {
        const auto* ws = static_cast<const WINHTTP_WEB_SOCKET_STATUS*>(info);
        r.bytes = ws->dwBytesTransferred;
        r.type = ws->eBufferType;
      } else {
        r.bytes = length;
      }
      self->complete(slot, r);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      Slot slot = kOther;
      Result r;
      if (self->webSocket_) {
        const auto* res = static_cast<const WINHTTP_WEB_SOCKET_ASYNC_RESULT*>(info);
        r.error = res->AsyncResult.dwError;
        if (res->Operation == WINHTTP_WEB_SOCKET_RECEIVE_OPERATION) slot = kRead;
        if (res->Operation == WINHTTP_WEB_SOCKET_SEND_OPERATION) slot = kWrite;
      } else {
        const auto* res = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
        r.error = res->dwError;
        if (res->dwResult == API_READ_DATA) slot = kRead;
        if (res->dwResult == API_WRITE_DATA) slot = kWrite;
      }
      if (r.error == 0) r.error = ERROR_WINHTTP_INTERNAL_ERROR;
      self->complete(slot, r);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      std::lock_guard lock(self->mu_);
      self->closed_ = true;
      self->cv_.notify_all();
      break;
    }
    default:
      break;
  }
}

void retire(std::shared_ptr<Completions> c) {
  static std::mutex mu;
  static std::vector<std::shared_ptr<Completions>> kept;  // guarded by mu
  std::lock_guard lock(mu);
  std::erase_if(kept, [](const auto& k) { return k->closed(); });
  if (c && !c->closed()) kept.push_back(std::move(c));
}

Exchange::~Exchange() {
  request->close();
  done->abandon();
  retire(std::move(done));
  connect.close();
  session.close();
}

const std::error_category& winhttpCategory() {
  static const WinHttpCategory category;
  return category;
}

base::Error winhttpError(DWORD code, const std::string& what) {
  auto err =
      base::Error::fromCode(std::error_code(static_cast<int>(code), winhttpCategory()), what);
  if (code == ERROR_WINHTTP_TIMEOUT) return base::Error::mark(kTimeout, err);
  return err;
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

Clock::time_point deadlineAfter(Duration d, Clock::time_point cap) {
  auto now = Clock::now();
  if (d.count() <= 0) return cap;  // zero means no limit of its own
  if (cap != Clock::time_point::max() && cap - now <= d) return cap;
  return now + d;
}

Watchdog::Watchdog(std::stop_token stop, Clock::time_point deadline, std::function<void()> fire)
    : deadline_(deadline), fire_(std::move(fire)), stop_(std::move(stop)) {
  thread_ = std::jthread([this](std::stop_token mine) {
    std::stop_callback wakeOnCaller(stop_, [this] { cv_.notify_all(); });
    std::unique_lock lock(mu_);
    while (!mine.stop_requested()) {
      if (stop_.stop_requested()) {
        cancelled_ = true;
        break;
      }
      if (Clock::now() >= deadline_) {
        timedOut_ = true;
        break;
      }
      if (deadline_ == Clock::time_point::max()) {
        cv_.wait(lock, mine,
                 [&] { return stop_.stop_requested() || deadline_ != Clock::time_point::max(); });
      } else {
        auto until = deadline_;
        cv_.wait_until(lock, mine, until,
                       [&] { return stop_.stop_requested() || deadline_ != until; });
      }
    }
    if (mine.stop_requested() && !cancelled_ && !timedOut_) return;
    lock.unlock();
    fire_();
  });
}

Watchdog::~Watchdog() {
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::setDeadline(Clock::time_point deadline) {
  std::lock_guard lock(mu_);
  deadline_ = deadline;
  cv_.notify_all();
}

bool Watchdog::timedOut() const {
  std::lock_guard lock(mu_);
  return timedOut_;
}

bool Watchdog::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

std::string plainHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

base::Result<ProxySettings> prepare(const DialOptions& opts) {
  if (plainHost(opts.host).empty()) return base::fail("no se ha indicado el servidor");
  if (opts.ports.empty()) return base::fail("no se ha indicado ningún puerto");
  if (!opts.caFile.empty()) {
    return base::fail(fmt::format(
        "no se admite un fichero de certificados de confianza ({}): Windows solo confía en su "
        "almacén de certificados",
        opts.caFile));
  }
  return opts.proxy ? *opts.proxy : ProxySettings::fromEnvironment();
}

base::Result<std::unique_ptr<Exchange>> openExchange(const DialOptions& opts,
                                                     const ProxySettings& proxySettings,
                                                     std::uint16_t port, const RequestPlan& plan) {
  const std::string host = plainHost(opts.host);
  auto route = proxyFor(proxySettings, host, port);
  if (!route) return std::unexpected(route.error());
  auto ex = std::make_unique<Exchange>();
  ex->port = port;
  ex->viaProxy = route->has_value();
  ex->where = *route ? fmt::format("proxy {}", (*route)->display) : authority(host, port);
  const std::string target = authority(host, port);

  // Proxies come from the environment alone, as on every other build: the system's own proxy
  // settings are not consulted.
  // One session per exchange, so the proxy (or none) is the session's.
  const std::wstring proxyName = *route ? base::wide((*route)->display) : std::wstring();
  HINTERNET session = WinHttpOpen(
      L"tolvo-nirvel", *route ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
      *route ? proxyName.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
      WINHTTP_FLAG_ASYNC);
  if (session == nullptr) return std::unexpected(winhttpError(GetLastError(), "abrir WinHTTP"));
  ex->session.reset(session);
  // Handles made from the session inherit the callback; each carries its own context.
  WinHttpSetStatusCallback(
      session, Completions::onStatus,
      WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
          WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE |
          WINHTTP_CALLBACK_STATUS_CLOSE_COMPLETE,
      0);
  // TLS 1.2 or later; a system that does not know TLS 1.3 yet gets TLS 1.2 alone.
  if (!setDword(session, WINHTTP_OPTION_SECURE_PROTOCOLS,
                WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3) &&
      !setDword(session, WINHTTP_OPTION_SECURE_PROTOCOLS, WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2)) {
    return std::unexpected(winhttpError(GetLastError(), "no se puede exigir TLS 1.2"));
  }

  HINTERNET connect = WinHttpConnect(session, base::wide(host).c_str(), port, 0);
  if (connect == nullptr) {
    return std::unexpected(winhttpError(GetLastError(), fmt::format("conectar con {}", target)));
  }
  ex->connect.reset(connect);
  HINTERNET request = WinHttpOpenRequest(
      connect, base::wide(plan.method).c_str(), base::wide(plan.target).c_str(), nullptr,
      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  if (request == nullptr) {
    return std::unexpected(winhttpError(GetLastError(), fmt::format("petición a {}", target)));
  }
  ex->request = std::make_shared<SharedHandle>(request);
  DWORD_PTR context = ex->done->context();
  WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);

  auto failed = [&](const char* what) {
    return std::unexpected(winhttpError(GetLastError(), what));
  };
  if (*route) {
    if (!(*route)->authorization.empty()) {
      ex->proxyUser = base::wide((*route)->user);
      ex->proxyPassword = base::wide((*route)->password);
      // Both ways of handing WinHTTP the proxy's credentials, so that the tunnel request carries
      // them on the first try.
      const std::wstring user = base::wide((*route)->user), pass = base::wide((*route)->password);
      WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(user.c_str()),
                       static_cast<DWORD>(user.size()));
      WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(pass.c_str()),
                       static_cast<DWORD>(pass.size()));
    }
    if (!(*route)->authorization.empty() &&
        !WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                               base::wide((*route)->user).c_str(),
                               base::wide((*route)->password).c_str(), nullptr)) {
      return failed("no se pueden usar las credenciales del proxy");
    }
  }
  if (opts.insecure) {
    // The certificate is not checked at all; TLS 1.2 or later still applies.
    setDword(request, WINHTTP_OPTION_SECURITY_FLAGS,
             SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                 SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE);
  }
  // Answers are taken as they come: no redirect is followed and no Windows log-on is offered.
  setDword(request, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER);
  setDword(request, WINHTTP_OPTION_AUTOLOGON_POLICY, WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH);
  setDword(request, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_COOKIES);
  if (plan.webSocket &&
      !WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
    return failed("este sistema no admite WebSocket");
  }

  std::wstring headers;
  for (const auto& h : plan.headers) headers += base::wide(h.name + ": " + h.value) + L"\r\n";
  if (!headers.empty() &&
      !WinHttpAddRequestHeaders(request, headers.c_str(), static_cast<DWORD>(-1L),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return failed("cabeceras de la petición");
  }
  return ex;
}

base::Status sendAndReceive(Exchange& ex, std::string_view body, Watchdog& dog,
                            const DialOptions& opts, Clock::time_point overallDeadline) {
  const Clock::time_point handshakeBy =
      deadlineAfter(opts.connectTimeout + opts.handshakeTimeout, overallDeadline);
  const Duration connectLimit = opts.connectTimeout;
  // Starts one call on the request handle; the error code when it did not start.
  auto start = [&](auto&& call) -> DWORD {
    return ex.request->with(
        [&](HINTERNET request) -> DWORD { return call(request) ? NO_ERROR : GetLastError(); });
  };
  auto failure = [&](DWORD code, const std::string& what) -> base::Error {
    if (dog.cancelled()) return cancelledError();
    if (dog.timedOut()) return timeoutError(fmt::format("{} {}", what, ex.where));
    if (code == ERROR_WINHTTP_SECURE_FAILURE && ex.done->secureFailure() != 0) {
      return base::Error::fromCode(
          std::error_code(static_cast<int>(code), winhttpCategory()),
          fmt::format("negociación TLS con {}: certificado no válido ({})", ex.where,
                      certificateProblem(ex.done->secureFailure())));
    }
    return winhttpError(code, fmt::format("{} {}", what, ex.where));
  };
  const int connectMs = connectLimit.count() > 0 ? static_cast<int>(connectLimit.count()) : 0;
  dog.setDeadline(handshakeBy);
  for (int attempt = 0;; ++attempt) {
    ex.done->arm(Completions::kOther);
    if (DWORD code = start([&](HINTERNET request) {
          // WinHTTP's own limits only back the watchdog up.
          WinHttpSetTimeouts(request, connectMs, connectMs, static_cast<int>(millis(handshakeBy)),
                             static_cast<int>(millis(handshakeBy)));
          std::string& out = ex.done->outgoing(Completions::kOther);
          out.assign(body);
          return WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                    out.empty() ? WINHTTP_NO_REQUEST_DATA : out.data(),
                                    static_cast<DWORD>(out.size()), static_cast<DWORD>(out.size()),
                                    ex.done->context());
        });
        code != NO_ERROR) {
      return std::unexpected(failure(code, "conectar con"));
    }
    if (auto r = ex.done->wait(Completions::kOther); r.error != 0) {
      return std::unexpected(failure(r.error, "conectar con"));
    }
    dog.setDeadline(overallDeadline);
    ex.done->arm(Completions::kOther);
    if (DWORD code = start([&](HINTERNET request) {
          WinHttpSetTimeouts(request, connectMs, connectMs,
                             static_cast<int>(millis(overallDeadline)),
                             static_cast<int>(millis(overallDeadline)));
          return WinHttpReceiveResponse(request, nullptr);
        });
        code != NO_ERROR) {
      return std::unexpected(failure(code, "respuesta de"));
    }
    if (auto r = ex.done->wait(Completions::kOther); r.error != 0) {
      return std::unexpected(failure(r.error, "respuesta de"));
    }
    // A proxy that asks for credentials gets those of its URL once, as WinHTTP expects them: in
    // answer to its challenge, on the same request.
    if (attempt > 0 || !ex.viaProxy || ex.proxyUser.empty()) return base::ok();
    DWORD status = 0, size = sizeof status;
    const bool challenged = ex.request->with([&](HINTERNET request) {
      return WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                 WINHTTP_NO_HEADER_INDEX) &&
             status == 407 &&
             WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                   ex.proxyUser.c_str(), ex.proxyPassword.c_str(), nullptr);
    });
    if (!challenged) return base::ok();
  }
}

namespace {

void readHeadOf(HINTERNET request, Exchange& ex, Response& out) {
  DWORD status = 0, size = sizeof status;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  out.status = static_cast<int>(status);
  out.port = ex.port;
  auto query = [&](DWORD what) {
    DWORD bytes = 0;
    WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &bytes,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return std::wstring();
    std::wstring text(bytes / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &bytes,
                             WINHTTP_NO_HEADER_INDEX)) {
      return std::wstring();
    }
    text.resize(bytes / sizeof(wchar_t));
    return text;
  };
  out.reason = base::narrow(query(WINHTTP_QUERY_STATUS_TEXT));
  if (out.reason.empty()) out.reason = std::string(reasonPhrase(out.status));
  std::string raw = base::narrow(query(WINHTTP_QUERY_RAW_HEADERS_CRLF));
  bool first = true;
  for (std::string_view rest = raw; !rest.empty();) {
    auto eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
    if (first) {  // the status line
      first = false;
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.headers.push_back({std::string(base::trimSpace(line.substr(0, colon))),
                           std::string(base::trimSpace(line.substr(colon + 1)))});
  }
}

}  // namespace

void readHead(Exchange& ex, Response& out) {
  ex.request->with([&](HINTERNET request) { readHeadOf(request, ex, out); });
}

}  // namespace tolvo::net::detail
