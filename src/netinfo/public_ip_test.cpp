#include "netinfo/public_ip.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "netinfo/netinfo.h"
#include "netinfo/stun.h"
#include "netinfo/udp.h"

namespace tolvo::netinfo {
namespace {

using namespace std::chrono_literals;
using Packets = std::vector<std::vector<std::uint8_t>>;

// A STUN server on 127.0.0.1 whose answers the test chooses per request (numbered from 1).
class StunResponder {
 public:
  using Reply = std::function<Packets(int n, const StunTransactionId& id)>;

  // Port 0 lets the system choose a free port, which address() then reports. The thread starts
  // last because serve() uses listener_ at once.
  explicit StunResponder(Reply reply) : reply_(std::move(reply)) {
    auto l = listenUdp("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value()) << l.error().text();
    listener_ = std::move(*l);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(listener_->port()); }
  int requests() const { return requests_.load(); }

 private:
  // Runs on thread_ until the jthread's destructor requests a stop. The token also goes to
  // receiveFrom(), so a waiting read ends early; the one-second deadline just sends the loop round
  // again.
  void serve(std::stop_token st) {
    std::array<std::uint8_t, 1500> buf{};
    while (!st.stop_requested()) {
      UdpPeer from;
      auto n = listener_->receiveFrom(buf, from, base::Clock::now() + 1s, st);
      if (!n) continue;
      // A request with its FINGERPRINT is exactly 20 + 8 = 28 bytes and starts with type 0x0001.
      // Other datagrams are dropped before requests_ counts them.
      if (*n != 28 || buf[0] != 0x00 || buf[1] != 0x01) continue;
      StunTransactionId id{};
      // Bytes 8 to 19 hold the transaction id, after the type, length and cookie. The reply has to
      // echo it for the client to accept the answer.
      std::copy(buf.begin() + 8, buf.begin() + 20, id.begin());
      // The counter goes up before the callback runs, so the first request is n = 1. An empty list
      // sends nothing, which looks like a lost answer to the client.
      for (const auto& p : reply_(++requests_, id)) (void)listener_->sendTo(from, p);
    }
  }

  Reply reply_;
  std::unique_ptr<UdpListener> listener_;
  std::atomic<int> requests_{0};
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// Makes a reply of one packet with a fingerprint; an address left out leaves out its attribute.
// The port is arbitrary, since the tests compare just the address.
Packets answer(const StunTransactionId& id, std::optional<std::string> xorIp,
               std::optional<std::string> mappedIp = std::nullopt) {
  auto ep = [](const std::optional<std::string>& ip) -> std::optional<StunEndpoint> {
    if (!ip) return std::nullopt;
    return StunEndpoint{*ip, 40000};
  };
  return {encodeBindingResponse(id, ep(xorIp), ep(mappedIp), true)};
}

// With a unit of 20 ms the three waits are 20, 40 and 60 ms, so a silent server costs about 120
// ms, well within the 4 s deadline.
base::Result<std::string> query(const StunResponder& r, std::stop_token st = {}) {
  return stunQuery(r.address(), st, base::Clock::now() + 4s, 20ms);
}

TEST(StunQueryTest, TakesThePublicMappedAddress) {
  StunResponder r([](int, const StunTransactionId& id) { return answer(id, "203.0.113.7"); });
  auto ip = query(r);
  ASSERT_TRUE(ip.has_value()) << ip.error().text();
  EXPECT_EQ(*ip, "203.0.113.7");
}

TEST(StunQueryTest, IgnoresStrangersAndOtherTransactions) {
  // One request gets four packets in this order: a foreign transaction id, three bytes of junk,
  // the right id with a damaged fingerprint, and the valid answer. The answers carry different
  // addresses, so the result shows which one was taken.
  StunResponder r([](int, const StunTransactionId& id) {
    StunTransactionId other = id;
    other[0] ^= 0xFF;
    Packets p = answer(other, "198.51.100.1");
    p.push_back({1, 2, 3});
    auto broken = answer(id, "198.51.100.2")[0];
    broken.back() ^= 1;  // bad fingerprint
    p.push_back(broken);
    auto good = answer(id, "198.51.100.3");
    p.insert(p.end(), good.begin(), good.end());
    return p;
  });
  auto ip = query(r);
  ASSERT_TRUE(ip.has_value()) << ip.error().text();
  EXPECT_EQ(*ip, "198.51.100.3");
}

TEST(StunQueryTest, AddressRules) {
  struct Case {
    std::optional<std::string> xorIp;
    std::optional<std::string> mappedIp;
    std::string want;  // an address, or the error text
  };
  for (const Case& c : {
           Case{"100.64.1.2", std::nullopt, "respuesta STUN sin dirección pública"},
           Case{"192.168.1.5", "203.0.113.9", "203.0.113.9"},
           Case{"203.0.113.8", "203.0.113.9", "203.0.113.8"},
           Case{std::nullopt, "8.8.8.8", "8.8.8.8"},
           Case{std::nullopt, std::nullopt, "respuesta STUN sin dirección pública"},
       }) {
    StunResponder r(
        [&](int, const StunTransactionId& id) { return answer(id, c.xorIp, c.mappedIp); });
    auto ip = query(r);
    EXPECT_EQ(ip ? *ip : ip.error().text(), c.want);
  }
}

TEST(StunQueryTest, TriesThreeTimes) {
  // Requests 1 and 2 get no packets, so success depends on a third try being sent.
  StunResponder late([](int n, const StunTransactionId& id) {
    return n < 3 ? Packets{} : answer(id, "203.0.113.7");
  });
  auto ip = query(late);
  ASSERT_TRUE(ip.has_value()) << ip.error().text();
  EXPECT_EQ(late.requests(), 3);

  StunResponder silent([](int, const StunTransactionId&) { return Packets{}; });
  auto none = query(silent);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "sin respuesta STUN");
  EXPECT_EQ(silent.requests(), 3);
}

TEST(StunQueryTest, StopEndsAPendingRead) {
  StunResponder silent([](int, const StunTransactionId&) { return Packets{}; });
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    src.request_stop();
  });
  auto t0 = base::Clock::now();
  // The first wait would last 3 s. Ending in under 2 s therefore shows that the stop after 50 ms
  // cut the read short, not a timeout.
  auto r = stunQuery(silent.address(), src.get_token(), base::Clock::now() + 4s, 3s);
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kUdpStopped)) << r.error().text();
  EXPECT_LT(base::Clock::now() - t0, 2s);
}

TEST(PublicIPTest, ServerListFromTheEnvironment) {
  EXPECT_EQ(stunServersFrom(nullptr), kDefaultStunServers);
  EXPECT_EQ(stunServersFrom(""), kDefaultStunServers);
  EXPECT_EQ(stunServersFrom("  "), kDefaultStunServers);
  EXPECT_TRUE(stunServersFrom("no").empty());
  // Splitting at the commas gives "a:1", "no", "" and "b:2" once trimmed; the second and third are
  // dropped.
  EXPECT_EQ(stunServersFrom(" a:1 , no,, b:2 "), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(kDefaultStunServers.size(), 2u);
}

TEST(PublicIPTest, NoServersMeansNoLookup) {
  int calls = 0;
  // The query would succeed if it were called, so an empty result can come just from skipping it.
  PublicIPLookup lookup(stunServersFrom("no"),
                        [&](const std::string&, std::stop_token, base::Clock::time_point) {
                          ++calls;
                          return base::Result<std::string>("203.0.113.1");
                        });
  EXPECT_EQ(lookup.get(), "");
  EXPECT_EQ(calls, 0);
}

TEST(PublicIPTest, CacheKeepsAnAddressAndBacksOffAfterFailure) {
  // The test moves this clock by hand. Counted from the first lookup, the calls happen at 0, 14,
  // 16, 32 and 33 min, and at 34 min 1 s.
  base::Clock::time_point now{};
  std::string next = "203.0.113.1";
  int calls = 0;
  PublicIPLookup lookup(
      {"s:1"},
      [&](const std::string&, std::stop_token,
          base::Clock::time_point) -> base::Result<std::string> {
        ++calls;
        if (next.empty()) return base::fail("sin respuesta STUN");
        return next;
      },
      [&] { return now; });

  EXPECT_EQ(lookup.get(), "203.0.113.1");
  next = "203.0.113.2";
  now += 14min;
  EXPECT_EQ(lookup.get(), "203.0.113.1");  // still fresh
  EXPECT_EQ(calls, 1);
  // The address is now 16 minutes old, past the 15 it is kept, so a new query runs and its result
  // starts a new period.
  now += 2min;
  EXPECT_EQ(lookup.get(), "203.0.113.2");
  EXPECT_EQ(calls, 2);

  // An empty `next` makes the query fail from here on.
  next.clear();
  now += 16min;
  EXPECT_EQ(lookup.get(), "203.0.113.2");  // failed: the older address
  EXPECT_EQ(calls, 3);
  now += 1min;
  EXPECT_EQ(lookup.get(), "203.0.113.2");  // within the back-off: no lookup
  EXPECT_EQ(calls, 3);
  next = "203.0.113.3";
  // That makes 2 min 1 s since the failure, just past the back-off of 2 minutes, so a server is
  // asked again.
  now += 61s;
  EXPECT_EQ(lookup.get(), "203.0.113.3");
  EXPECT_EQ(calls, 4);
}

TEST(PublicIPTest, FirstAnswerWinsWithoutWaitingForSlowServers) {
  // Declared before the lookup, whose destructor joins the queries that write to it.
  std::atomic<bool> slowStopped{false};
  PublicIPLookup lookup({"slow:1", "empty:1", "fast:1"},
                        [&](const std::string& server, std::stop_token st,
                            base::Clock::time_point deadline) -> base::Result<std::string> {
                          // This failure arrives before the good answer and must not end the
                          // lookup while other queries are pending.
                          if (server == "empty:1")
                            return base::fail("respuesta STUN sin dirección pública");
                          if (server == "fast:1") {
                            std::this_thread::sleep_for(20ms);
                            return std::string("203.0.113.5");
                          }
                          // A false result is counted as a sleep cut short by the token before the
                          // deadline.
                          if (!base::sleepUntil(st, deadline)) slowStopped = true;
                          return base::fail(kUdpStopped);
                        });
  auto t0 = base::Clock::now();
  EXPECT_EQ(lookup.get(), "203.0.113.5");
  EXPECT_LT(base::Clock::now() - t0, 2s);
  // The slow query is told to stop; get() does not wait for it to notice.
  for (int i = 0; i < 200 && !slowStopped; ++i) std::this_thread::sleep_for(5ms);
  // The loop above allows up to 200 × 5 ms, about a second, for the stop to be noticed.
  EXPECT_TRUE(slowStopped.load());
}

TEST(PublicIPTest, CallerStopEndsTheLookup) {
  PublicIPLookup lookup({"slow:1"},
                        [](const std::string&, std::stop_token st,
                           base::Clock::time_point deadline) -> base::Result<std::string> {
                          base::sleepUntil(st, deadline);
                          return base::fail(kUdpStopped);
                        });
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(30ms);
    src.request_stop();
  });
  auto t0 = base::Clock::now();
  // Nothing was found earlier, so there is no older address to fall back on and the result is
  // empty. Without the stop, the query would sleep until its deadline.
  EXPECT_EQ(lookup.get(src.get_token()), "");
  EXPECT_LT(base::Clock::now() - t0, 2s);
}

// A name lookup that hangs (no token reaches inside getaddrinfo) still ends the lookup at its
// limit; the stuck query finishes later on its own.
TEST(PublicIPTest, LimitHoldsWhileAQueryIgnoresEveryStop) {
  // The queries use `release` and `finished` until the lookup joins them, so both are declared
  // outside the inner block and outlive it.
  base::Signal release;
  std::atomic<int> finished{0};
  // Without the limit get() would wait for the release; this bounds the test's own run.
  std::jthread safety([&] {
    if (!release.waitFor(5s)) release.set();
  });
  {
    PublicIPLookup lookup(
        {"colgado:1", "tambien:1"},
        [&](const std::string&, std::stop_token, base::Clock::time_point) -> base::Result<std::string> {
          release.wait();
          ++finished;
          return std::string("203.0.113.9");
        },
        {}, 300ms);
    auto t0 = base::Clock::now();
    EXPECT_EQ(lookup.get(), "");
    const auto took = base::Clock::now() - t0;
    // The lower bound leaves some slack under the 300 ms limit; the upper one stays far below the
    // 5 s after which the safety thread would release the queries.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(finished.load(), 0);
    // Must come before the block ends: the lookup's destructor waits for both queries, and they
    // wait for this signal.
    release.set();
  }
  // The lookup's end joined both queries.
  EXPECT_EQ(finished.load(), 2);
}

// Windows has no setenv, hence the two branches. Both replace a value that is already set.
void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

// The only test that calls PublicIP: the variable is read once, at the first call.
TEST(PublicIPTest, EnvironmentPointsTheLookupAtTheGivenServers) {
  StunResponder r([](int, const StunTransactionId& id) { return answer(id, "203.0.113.77"); });
  // The "no" entry is dropped and the spaces are trimmed, which leaves the local responder as the
  // sole server.
  setEnv("TOLVO_PUBLIC_STUN", " no , " + r.address() + " ");
  EXPECT_EQ(PublicIP(), "203.0.113.77");
  EXPECT_EQ(r.requests(), 1);
  EXPECT_EQ(PublicIP(), "203.0.113.77");  // cached
  EXPECT_EQ(r.requests(), 1);
}

}  // namespace
}  // namespace tolvo::netinfo
