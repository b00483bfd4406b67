#include "netinfo/public_ip.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>

#include "base/text.h"
#include "netinfo/addr.h"
#include "netinfo/netinfo.h"
#include "netinfo/stun.h"
#include "netinfo/udp.h"

namespace tolvo::netinfo {

const std::vector<std::string> kDefaultStunServers = {"stun.l.google.com:19302",
                                                      "stun.cloudflare.com:3478"};

std::vector<std::string> stunServersFrom(const char* env) {
  if (env == nullptr || base::trimSpace(env).empty()) return kDefaultStunServers;
  std::vector<std::string> out;
  for (std::string& entry : base::splitTrim(env, ',')) {
    if (entry.empty() || entry == "no") continue;
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

StunTransactionId randomTransactionId() {
  std::random_device rd;
  StunTransactionId id{};
  for (std::size_t i = 0; i < id.size(); i += 4) {
    std::uint32_t v = rd();
    for (std::size_t k = 0; k < 4; ++k) id[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return id;
}

bool splitHostPort(const std::string& server, std::string& host, std::uint16_t& port) {
  auto colon = server.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = server.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string p = server.substr(colon + 1);
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

base::Result<std::string> stunQuery(const std::string& server, std::stop_token st,
                                    base::Clock::time_point deadline,
                                    std::chrono::milliseconds unit) {
  std::string host;
  std::uint16_t port = 0;
  if (!splitHostPort(server, host, port)) return base::fail("servidor STUN no válido: " + server);
  auto sock = dialUdp(host, port);
  if (!sock) return std::unexpected(sock.error());

  const StunTransactionId id = randomTransactionId();
  const std::vector<std::uint8_t> request = encodeBindingRequest(id);
  std::array<std::uint8_t, 1500> buf{};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (auto sent = (*sock)->send(request); !sent) return std::unexpected(sent.error());
    const auto wait = std::min(base::Clock::now() + unit * attempt, deadline);
    while (true) {
      auto n = (*sock)->receive(buf, wait, st);
      if (!n) {
        if (n.error().is(kUdpTimeout)) break;
        return std::unexpected(n.error());
      }
      auto resp = parseBindingResponse(std::span(buf).first(*n));
      if (!resp || resp->id != id) continue;
      if (resp->xorMapped && PublicAddr(resp->xorMapped->ip)) return resp->xorMapped->ip;
      if (resp->mapped && PublicAddr(resp->mapped->ip)) return resp->mapped->ip;
      return base::fail("respuesta STUN sin dirección pública");
    }
    if (st.stop_requested()) return base::fail(kUdpStopped);
    if (base::Clock::now() >= deadline) return base::fail(kUdpTimeout);
  }
  return base::fail("sin respuesta STUN");
}

PublicIPLookup::PublicIPLookup(std::vector<std::string> servers, Query query, Now now,
                               std::chrono::milliseconds limit)
    : servers_(std::move(servers)),
      query_(query ? std::move(query)
                   : Query([](const std::string& s, std::stop_token st, base::Clock::time_point d) {
                       return stunQuery(s, st, d);
                     })),
      now_(now ? std::move(now) : Now([] { return base::Clock::now(); })),
      limit_(limit) {}

namespace {
// What one get() shares with its queries, which may outlive it.
struct Round {
  explicit Round(std::size_t n) : answers(n) {}
  std::stop_source stop;
  base::BoundedQueue<std::string> answers;
};
}  // namespace

std::string PublicIPLookup::get(std::stop_token st) {
  if (servers_.empty()) return "";
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    if (foundAt_ && now - *foundAt_ < kPublicKeep) return addr_;
    if (failedAt_ && now - *failedAt_ < kPublicRetryAfter) return addr_;
  }

  std::string found;
  {
    const auto deadline = base::Clock::now() + limit_;
    auto round = std::make_shared<Round>(servers_.size());
    std::stop_callback callerStop(st, [&] { round->stop.request_stop(); });
    std::size_t asked = 0;
    for (const std::string& server : servers_) {
      // The name lookup inside a query cannot be interrupted, so nothing here waits for a
      // query to end: it posts its answer, or finds nobody listening any more.
      const bool started = queries_.spawn([this, round, server, deadline](std::stop_token own) {
        std::stop_callback ownStop(own, [&] { round->stop.request_stop(); });
        auto r = query_(server, round->stop.get_token(), deadline);
        round->answers.tryPost(r ? *r : std::string());
      });
      if (started) ++asked;
    }
    for (std::size_t i = 0; i < asked; ++i) {
      const auto left = deadline - base::Clock::now();
      if (left <= base::Clock::duration::zero()) break;
      auto answer = round->answers.popFor(left, round->stop.get_token());
      if (!answer) break;
      if (!answer->empty()) {
        found = std::move(*answer);
        break;
      }
    }
    // The slower servers are not waited for.
    round->stop.request_stop();
  }

  std::lock_guard lock(mu_);
  if (!found.empty()) {
    addr_ = found;
    foundAt_ = now_();
    failedAt_.reset();
    return found;
  }
  failedAt_ = now_();
  return addr_;
}

std::string PublicIP(std::stop_token st) {
  // The variable is read once, when the first caller asks.
  static PublicIPLookup lookup(stunServersFrom(std::getenv("TOLVO_PUBLIC_STUN")));
  return lookup.get(st);
}

}  // namespace tolvo::netinfo
