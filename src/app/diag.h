// ICE diagnostics of one peer: which kinds of candidates each side offered, when the remote ones
// arrived, when the connection came up and which pair carries it.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "webrtc/webrtc.h"

namespace tolvo::app {

struct CandType {
  std::string type;   // "host", "srflx", "prflx", "relay"; empty when the line names none
  bool mdns = false;  // the connection address is an mDNS name
};
// The type of a candidate line ("candidate:1 1 udp 2122 10.0.0.2 5000 typ host ...").
CandType candType(std::string_view line);

// The pair statistics text ("host/host:failed2+succeeded1,srflx/relay:in_progress1") and the
// number of succeeded pairs without a relay on either side.
struct PairStats {
  std::string text;
  int directOk = 0;
};
PairStats pairStats(const std::vector<net::CandidatePair>& pairs);

class IceDiag {
 public:
  using Clock = std::chrono::steady_clock;
  explicit IceDiag(Clock::time_point start = Clock::now()) : start_(start) {}

  void addLocal(std::string_view candidateLine);
  void addRemote(std::string_view candidateLine, Clock::time_point now = Clock::now());
  // Notes the first time the connection reached "connected".
  void connected(Clock::time_point now = Clock::now());
  // The "ice" message for the technician, from the connection's statistics.
  base::Json summary(const net::IceStats& stats);

 private:
  static long long ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
  std::mutex mu_;
  Clock::time_point start_;
  std::map<std::string, int> local_;                               // guarded by mu_
  std::map<std::string, int> remote_;                              // guarded by mu_
  int remoteMDNS_ = 0;                                             // guarded by mu_
  Clock::duration firstRemote_{0}, lastRemote_{0}, connected_{0};  // guarded by mu_
};

}  // namespace tolvo::app
