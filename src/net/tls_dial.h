// Inside the package only: the dialler as an Asio coroutine, shared by the HTTPS and WebSocket
// clients. Everything here runs on one I/O thread per call or connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/dialer.h"

namespace tolvo::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;

// The state of one call, touched only on its I/O thread. `abort` is whatever makes the operation
// in progress complete at once (cancel the resolver, close the socket); a stop request sets
// `cancelled` and runs it.
struct CallState {
  Clock::time_point deadline = Clock::time_point::max();
  bool cancelled = false;
  std::function<void()> abort;

  void cancel() {
    cancelled = true;
    if (abort) abort();
  }
};

// Sets CallState::abort for one scope.
class AbortScope {
 public:
  AbortScope(CallState& st, std::function<void()> fn) : st_(st) { st_.abort = std::move(fn); }
  ~AbortScope() { st_.abort = nullptr; }
  AbortScope(const AbortScope&) = delete;
  AbortScope& operator=(const AbortScope&) = delete;

 private:
  CallState& st_;
};

// Calls `fire` on the I/O thread if `deadline` passes while the watchdog is alive.
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& ex, Clock::time_point deadline, std::function<void()> fire);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  bool fired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Dialed {
  std::shared_ptr<ssl::context> ctx;  // outlives the stream's verify callback
  std::unique_ptr<TlsStream> stream;
  std::uint16_t port = 0;
};

Clock::time_point deadlineAfter(Duration d, Clock::time_point cap = Clock::time_point::max());

// Walks opts.ports; see dialer.h for the rules. Bounded by st.deadline.
asio::awaitable<base::Result<Dialed>> dialTls(DialOptions opts, CallState& st);

// A failed operation as an error: a timeout (beast or ours) carries kTimeout, a cancelled call
// kCancelled, anything else the system code with `what` as prefix.
base::Error netError(boost::system::error_code ec, const std::string& what, const CallState& st);
base::Error timeoutError(const std::string& what);
base::Error cancelledError();

}  // namespace tolvo::net::detail
