#include "agent/channel.h"

#include <condition_variable>
#include <list>

#include "agent/orders.h"
#include "base/json.h"
#include "net/websocket.h"

namespace tolvo::agent {

using nlohmann::json;

bool waitFor(std::stop_token stop, Nanos delay) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, delay, [] { return false; }) && !stop.stop_requested();
}

namespace {

inline const base::ErrorMarker kRejected{"el servidor rechaza este equipo (¿se ha dado de baja?)"};

// The values reported in "agent-auth" and "status".
struct Facts {
  std::string user;
  json sessions;
  json ips;
  json nics;
  std::string domain;
};

Facts collect(const Hooks& hooks, const NetFacts& net) {
  Facts f;
  f.user = hooks.User ? hooks.User() : "";
  f.sessions = sessionsJson(hooks.Sessions ? hooks.Sessions() : std::vector<UserSession>{});
  f.ips = stringsJson(net.LocalIPv4 ? net.LocalIPv4() : std::vector<std::string>{});
  f.nics = nicsJson(net.NICs ? net.NICs() : std::vector<NIC>{});
  f.domain = hooks.Domain ? hooks.Domain() : "";
  return f;
}

class Channel {
 public:
  Channel(std::stop_token stop, std::shared_ptr<SharedConfig> config, std::string version,
          base::LoggerPtr log, Hooks hooks, RunOptions options)
      : stop_(std::move(stop)),
        config_(std::move(config)),
        version_(std::move(version)),
        log_(log ? std::move(log) : base::discardLogger()),
        hooks_(std::move(hooks)),
        opt_(std::move(options)),
        backoff_(opt_.random ? opt_.random : defaultRandom()) {
    if (!opt_.retryWait) opt_.retryWait = waitFor;
    if (!opt_.now) opt_.now = [] { return std::chrono::steady_clock::now(); };
  }

  void run();

 private:
  struct Outcome {
    bool revoked = false;
    std::optional<base::Error> err;
  };
  Outcome session();
  void statusTask(std::stop_token stop, net::WebSocket& conn, Facts baseline);
  void keepAliveTask(std::stop_token stop, net::WebSocket& conn);

  LinkOptions link() const {
    LinkOptions o;
    o.insecure = config_->snapshot().Insecure;
    o.caFile = opt_.caFile;
    return o;
  }

  std::stop_token stop_;
  std::shared_ptr<SharedConfig> config_;
  std::string version_;
  base::LoggerPtr log_;
  Hooks hooks_;
  RunOptions opt_;
  Backoff backoff_;
  TaskGroup tasks_;  // orders' background work; joined when Run returns
};

void Channel::run() {
  while (!stop_.stop_requested()) {
    const auto start = opt_.now();
    Outcome out = session();
    if (hooks_.Online) hooks_.Online(false);
    if (out.revoked) {
      log_->warn("el equipo se ha dado de baja desde la consola");
      if (hooks_.Revoked) hooks_.Revoked();
      return;
    }
    if (out.err && !stop_.stop_requested()) {
      log_->warn("conexión con el servidor perdida", {{"err", *out.err}});
    }
    Nanos delay = backoff_.next(opt_.now() - start);
    if (!opt_.retryWait(stop_, delay)) return;
  }
}

Channel::Outcome Channel::session() {
  const Config cfg = config_->snapshot();
  const LinkOptions lo = link();
  std::shared_ptr<net::WebSocket> conn;
  std::optional<base::Error> last;
  for (int port : cfg.Ports) {
    // The service's cancellation stays bound to the connection: it ends a waiting read.
    auto c = net::WebSocket::dial(dialOptions(cfg.Server, port, lo, stop_), "/api/v1/agent/ws",
                                  opt_.dialLimit);
    if (c) {
      conn = std::move(*c);
      break;
    }
    last = c.error();
  }
  if (!conn) return {false, last};

  // From here on every exit drops the connection without a closing handshake.
  struct Dropper {
    net::WebSocket& c;
    ~Dropper() { c.closeNow(); }
  } dropper{*conn};
  conn->setReadLimit(opt_.readLimit);

  Facts facts = collect(hooks_, opt_.net);
  json auth = {{"type", "agent-auth"},   {"deviceId", cfg.DeviceID},    {"secret", cfg.Secret},
               {"version", version_},    {"hostname", hooks_.Hostname}, {"os", hooks_.OS},
               {"user", facts.user},     {"sessions", facts.sessions},  {"ips", facts.ips},
               {"domain", facts.domain}, {"nics", facts.nics}};
  if (auto st = conn->writeText(base::dumpJson(auth), opt_.writeLimit); !st)
    return {false, st.error()};

  std::weak_ptr<net::WebSocket> weak = conn;
  SendFn send = [weak, limit = opt_.writeLimit](const json& msg) -> base::Status {
    auto c = weak.lock();
    if (!c) return base::fail("la conexión con el servidor ya está cerrada");
    return c->writeText(base::dumpJson(msg), limit);
  };

  std::jthread status([this, &conn, facts](std::stop_token st) { statusTask(st, *conn, facts); });
  std::jthread keepAlive([this, &conn](std::stop_token st) { keepAliveTask(st, *conn); });
  auto stopTasks = [&] {
    status.request_stop();
    keepAlive.request_stop();
    if (status.joinable()) status.join();
    if (keepAlive.joinable()) keepAlive.join();
  };

  OrderContext ctx{stop_, config_, version_, *log_, hooks_, opt_, lo, conn, send, tasks_};
  for (;;) {
    auto msg = conn->read();
    if (!msg) {
      stopTasks();
      auto close = conn->peerClose();
      if (close && close->reason == "equipo no autorizado") return {false, base::Error(kRejected)};
      return {false, msg.error()};
    }
    if (msg->binary) continue;
    auto in = decodeIncoming(msg->data);
    if (!in) continue;  // malformed: dropped
    if (dispatchOrder(ctx, *in) == OrderResult::Revoked) {
      stopTasks();
      return {true, std::nullopt};
    }
  }
}

void Channel::statusTask(std::stop_token stop, net::WebSocket& conn, Facts base) {
  std::string basePublic;
  for (;;) {
    Facts now = collect(hooks_, opt_.net);
    if (!hooks_.User) now.user = base.user;
    std::string publicIp = opt_.net.PublicIP ? opt_.net.PublicIP(stop) : "";
    if (stop.stop_requested()) return;
    auto same = [](const json& a, const json& b) { return base::dumpJson(a) == base::dumpJson(b); };
    bool changed = now.user != base.user || now.domain != base.domain ||
                   !same(now.sessions, base.sessions) || !same(now.ips, base.ips) ||
                   !same(now.nics, base.nics) || (!publicIp.empty() && publicIp != basePublic);
    if (changed) {
      json msg = {{"type", "status"}, {"user", now.user},     {"sessions", now.sessions},
                  {"ips", now.ips},   {"domain", now.domain}, {"publicIp", publicIp},
                  {"nics", now.nics}};
      (void)conn.writeText(base::dumpJson(msg), opt_.writeLimit);
      base = std::move(now);
      basePublic = publicIp;
    }
    if (!waitFor(stop, opt_.statusEvery)) return;
  }
}

void Channel::keepAliveTask(std::stop_token stop, net::WebSocket& conn) {
  while (waitFor(stop, opt_.pingEvery)) {
    auto st = conn.ping(opt_.pongLimit);
    if (st) continue;
    if (!stop.stop_requested() && !stop_.stop_requested()) {
      log_->warn("el servidor no responde al ping: se reconecta", {{"err", st.error()}});
      conn.closeNow();
    }
    return;
  }
}

}  // namespace

void Run(std::stop_token stop, std::shared_ptr<SharedConfig> config, const std::string& version,
         base::LoggerPtr log, Hooks hooks, RunOptions options) {
  Channel(std::move(stop), std::move(config), version, std::move(log), std::move(hooks),
          std::move(options))
      .run();
}

}  // namespace tolvo::agent
