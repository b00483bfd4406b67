// The session engine: one remote-support session from signalling to teardown.
//
// The helper process fills a Config and a Platform and calls RunDirect, which returns when the
// session is over. Everything else here (Env and the interfaces in it) exists so that the engine's
// network, time and WebRTC edges can be replaced: the helper passes an empty Env and gets the real
// ones; the tests pass fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/human_dur.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "net/http.h"
#include "platform/platform.h"

// The WebRTC facade is only named here; session.h brings its header to the engine's files.
namespace tolvo::net {
class RtcFactory;
class DataChannel;
}  // namespace tolvo::net

namespace tolvo::app {

// An order from the service to the helper: JSON {"cmd","paths"} ("paths" omitted when empty).
struct Command {
  std::string Kind;                // "enviar", "reiniciar", "trasladar", "desconectar"
  std::vector<std::string> Paths;  // files for "enviar"
};
base::Result<Command> decodeCommand(std::string_view jsonText);
std::string encodeCommand(const Command& c);

using CommandQueue = base::BoundedQueue<Command>;

// The session settings.
struct Config {
  std::string Host;         // console host; a bracket-less IPv6 literal is allowed
  std::vector<int> Ports;   // signalling ports in order; at least one; the first is the initial one
  bool Insecure = false;    // skip TLS certificate checks
  bool Silent = false;      // no end-of-session message box
  bool Feedback = false;    // offer the feedback window at the end (if a technician connected)
  bool Unattended = false;  // extra technicians join without asking; the hello's `reboot`
  std::string ClientName;   // this device's name for the technician
  std::shared_ptr<CommandQueue> Commands;   // orders from the service; may be null
  std::function<void()> OnEnded;            // once, when the session really ends (not transfers)
  std::chrono::nanoseconds IdleLimit{0};    // <= 0: 5 hours
  std::chrono::nanoseconds LocalWindow{0};  // < 0: no local priority; 0: 2 s
  std::string CAFile;  // extra trusted certificates (tests and the demo console); may be empty
};

// The command the helper itself queues when the display the session serves has gone: the
// session ends for good, whatever server later takes the display's place.
inline constexpr std::string_view kScreenGone = "pantalla-cerrada";

// ---- Replaceable edges --------------------------------------------------------------------


// A close frame's status and reason.
struct SignalClose {
  std::uint16_t code = 0;
  std::string reason;
};

// One signalling WebSocket as the engine uses it.
class SignalSocket {
 public:
  virtual ~SignalSocket() = default;
  virtual void setReadLimit(std::uint64_t bytes) = 0;
  // One whole text message; an error when the connection ended.
  virtual base::Result<std::string> read() = 0;
  virtual base::Status writeText(std::string_view text) = 0;
  virtual base::Status close(std::uint16_t code, std::string_view reason) = 0;
  virtual void closeNow() = 0;
  // The close status the server sent, once a read has seen it.
  virtual std::optional<SignalClose> peerClose() const = 0;
};

// Dials the signalling endpoint of `host` on one port (10 s limit), honouring `http`'s TLS and
// proxy settings; `stop` also closes the connection later when triggered.
using SignalDialer = std::function<base::Result<std::unique_ptr<SignalSocket>>(
    const net::DialOptions& http, std::uint16_t port, std::stop_token stop)>;
SignalDialer webSocketDialer();

// One HTTPS request (the feedback POST): `http` with a single port.
using HttpPoster =
    std::function<base::Result<net::Response>(const net::DialOptions&, const net::Request&)>;

class Peer;
// The screen stream of one peer, run on its own thread from the moment the "screen" channel
// opens until `stop` (the peer closed or the session ended). Empty: the peer's PeerStream
// over the "screen" channel.
using StreamTask = std::function<void(const std::shared_ptr<Peer>&, std::stop_token stop)>;
// A "tcp:<port>" channel with a valid port, opened by the technician. Returns an error text to
// refuse it. Empty: this build offers no tunnels (the hello says so, and such channels are
// refused with a reason).
using TunnelTask = std::function<base::Status(const std::shared_ptr<Peer>&,
                                              std::shared_ptr<net::DataChannel> ch, int port)>;

// One message on a side channel of the agent's own ("files", "fs").
using ChannelTask =
    std::function<void(const std::shared_ptr<Peer>&, bool binary, const std::string& data)>;
// The service's "enviar": files to send to the technician of the current peer (null: none yet).
using SendPathsTask =
    std::function<void(const std::shared_ptr<Peer>&, const std::vector<std::string>& paths)>;

struct Env {
  std::shared_ptr<base::TimeSource> clock;  // null: the steady clock and real waits
  SignalDialer dial;                      // empty: WebSocket over net/
  HttpPoster post;                        // empty: net::request
  std::shared_ptr<net::RtcFactory> rtc;   // null: made on first use (one per session)
  std::function<std::string()> hostName;  // empty: the system's
  std::function<std::vector<std::string>()> localIPv4;  // empty: netinfo::LocalIPv4
  StreamTask stream;
  TunnelTask tunnel;
  ChannelTask files;        // "files" messages (view-only sessions never get here)
  ChannelTask fileManager;  // "fs" messages
  SendPathsTask sendPaths;
};

// ---- The session ----------------------------------------------------------------------------

// Runs one session on the calling thread. Returns an error only when the first signalling
// connection cannot be made; otherwise returns after the session ended and was torn down.
base::Status RunDirect(const std::string& token, const std::string& tech, platform::Platform p,
                       base::LoggerPtr log, Config cfg, Env env = {});

}  // namespace tolvo::app
