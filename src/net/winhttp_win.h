// Inside the package only: what the WinHTTP clients share. One exchange is one request on one
// port through session, connection and request handles, bounded by a watchdog that closes the
// request when a time limit passes or the caller's stop token fires (closing is WinHTTP's way of
// cancelling a call in progress on another thread).
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "net/dialer.h"
#include "net/http.h"

namespace tolvo::net::detail {

using Clock = std::chrono::steady_clock;

// WinHTTP's error codes (12001 ...) with texts of their own; timeouts and refused connections
// also compare equal to the matching std::errc.
const std::error_category& winhttpCategory();
base::Error winhttpError(DWORD code, const std::string& what);
base::Error timeoutError(const std::string& what);
base::Error cancelledError();

Clock::time_point deadlineAfter(Duration d, Clock::time_point cap = Clock::time_point::max());

// A WinHTTP handle that another thread may close to abort the call in progress on it.
class SharedHandle {
 public:
  explicit SharedHandle(HINTERNET h = nullptr) : h_(h) {}
  ~SharedHandle() { close(); }
  SharedHandle(const SharedHandle&) = delete;
  SharedHandle& operator=(const SharedHandle&) = delete;

  HINTERNET get() const {
    std::lock_guard lock(mu_);
    return h_;
  }
  // Runs `f` with the handle while no other thread can close it: WinHTTP hands out the numbers
  // of closed handles again, so a call made with a number fetched before a close could reach
  // another connection. The calls made this way return at once (asynchronous mode).
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mu_);
    return f(h_);
  }
  void reset(HINTERNET h) {
    close();
    std::lock_guard lock(mu_);
    h_ = h;
  }
  void close() {
    HINTERNET h;
    {
      std::lock_guard lock(mu_);
      h = h_;
      h_ = nullptr;
    }
    if (h != nullptr) WinHttpCloseHandle(h);
  }

 private:
  mutable std::mutex mu_;
  HINTERNET h_;  // guarded by mu_
};

// Runs `fire` once, on a thread of its own, when the deadline passes or `stop` fires, unless the
// watchdog is gone first. The deadline can be moved while it waits.
class Watchdog {
 public:
  Watchdog(std::stop_token stop, Clock::time_point deadline, std::function<void()> fire);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void setDeadline(Clock::time_point deadline);
  bool timedOut() const;
  bool cancelled() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Clock::time_point deadline_;  // guarded by mu_
  bool timedOut_ = false;       // guarded by mu_
  bool cancelled_ = false;      // guarded by mu_
  std::function<void()> fire_;
  std::stop_token stop_;
  std::jthread thread_;
};

// Completions of WinHTTP's asynchronous calls on one handle, waited for by the calling thread.
// Asynchronous mode is what lets another thread abort a call in progress by closing the handle:
// a synchronous call keeps waiting on its socket whatever happens to the handle. Whoever closes
// the handle also abandons the waits, since a WinHTTP that is stuck in a call may report nothing
// for a long time (Wine in a TLS handshake with a silent server). The buffers of the calls live
// here, so a call that ends after its wait was abandoned still writes into memory of its own;
// the state stays alive until WinHTTP reports the handle closed (see retire).
class Completions {
 public:
  enum Slot { kOther = 0, kRead = 1, kWrite = 2 };
  struct Result {
    DWORD error = 0;  // 0: the call completed
    DWORD bytes = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
  };

  explicit Completions(bool webSocket) : webSocket_(webSocket) {}

  DWORD_PTR context() { return reinterpret_cast<DWORD_PTR>(this); }
  // Before the call whose completion `slot` will carry.
  void arm(Slot slot);
  // The completion, or ERROR_WINHTTP_OPERATION_CANCELLED once the handle is closed or the
  // waits are abandoned.
  Result wait(Slot slot);
  void abandon();
  bool closed() const;
  DWORD secureFailure() const;

  // Memory for the calls: the incoming data of kRead, the outgoing data of each slot.
  std::vector<char>& readBuffer(std::size_t size);
  std::string& outgoing(Slot slot) { return outgoing_[slot]; }

  static void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                DWORD length);

 private:
  void complete(Slot slot, Result r);

  const bool webSocket_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_[3] = {};        // guarded by mu_
  Result results_[3];        // guarded by mu_
  bool closed_ = false;      // guarded by mu_
  bool abandoned_ = false;   // guarded by mu_
  DWORD secureFailure_ = 0;  // guarded by mu_
  // Used by one call at a time each (the callers' own order), and by WinHTTP during it.
  std::vector<char> readBuffer_;
  std::string outgoing_[3];
};

// Keeps `c` alive until WinHTTP has said it is done with its handle (a late callback or a late
// call must not find freed memory); never blocks.
void retire(std::shared_ptr<Completions> c);

// One request on one port, up to its response headers.
struct Exchange {
  ~Exchange();
  SharedHandle session;
  SharedHandle connect;
  std::shared_ptr<SharedHandle> request = std::make_shared<SharedHandle>();
  std::shared_ptr<Completions> done = std::make_shared<Completions>(false);
  std::uint16_t port = 0;
  std::string where;                      // "host:port" (or the proxy) for error texts
  bool viaProxy = false;                  // the connection goes through a CONNECT tunnel
  std::wstring proxyUser, proxyPassword;  // from the proxy URL, for the proxy's challenge
};

struct RequestPlan {
  std::string method = "GET";
  std::string target = "/";
  std::vector<Header> headers;  // already checked
  bool webSocket = false;
};

// Validates the options shared by every call (host, ports, caFile) and reads the proxy settings.
base::Result<ProxySettings> prepare(const DialOptions& opts);

// Opens the handles for `plan` on `port` with TLS 1.2 or later, the certificate rule, the proxy
// for this destination, redirects and automatic log-on off.
base::Result<std::unique_ptr<Exchange>> openExchange(const DialOptions& opts,
                                                     const ProxySettings& proxy, std::uint16_t port,
                                                     const RequestPlan& plan);

// Sends the request (with `body`) and waits for the response headers: the TCP connection within
// opts.connectTimeout (WinHTTP's own limit), the connection with its proxy tunnel and TLS
// handshake within opts.connectTimeout + opts.handshakeTimeout (WinHTTP reports the connection
// only once the handshake is over, so the two limits cannot be told apart after the TCP
// connect), the headers by `overallDeadline`, which bounds every step. `dog`
// (which closes the request when it fires) gets those deadlines and tells a time-out or
// cancellation from other failures.
base::Status sendAndReceive(Exchange& ex, std::string_view body, Watchdog& dog,
                            const DialOptions& opts, Clock::time_point overallDeadline);

// Status, reason and headers of a received response.
void readHead(Exchange& ex, Response& out);

// The host without brackets, as WinHTTP wants it.
std::string plainHost(std::string_view host);

}  // namespace tolvo::net::detail
