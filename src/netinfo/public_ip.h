// The public address as STUN servers see it, with a process-wide cache: an address found is kept
// for 15 minutes; after a lookup where no server answered, none is tried for 2 minutes.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/task_set.h"

namespace tolvo::netinfo {

// Used unless TOLVO_PUBLIC_STUN says otherwise.
extern const std::vector<std::string> kDefaultStunServers;

// The server list for a value of TOLVO_PUBLIC_STUN (nullptr when unset): an unset or blank value
// keeps the default list; otherwise its comma-separated entries, trimmed, without empty entries
// and entries equal to "no" (so "no" switches the lookup off).
std::vector<std::string> stunServersFrom(const char* env);

inline constexpr std::chrono::minutes kPublicKeep{15};
inline constexpr std::chrono::minutes kPublicRetryAfter{2};
inline constexpr std::chrono::seconds kPublicLookupLimit{4};

// Asks one server ("host:port") up to three times, waiting `unit` × the try number for each
// answer, never past `deadline`. The public mapped address, or an error.
base::Result<std::string> stunQuery(
    const std::string& server, std::stop_token st, base::Clock::time_point deadline,
    std::chrono::milliseconds unit = std::chrono::milliseconds(500));

class PublicIPLookup {
 public:
  using Query = std::function<base::Result<std::string>(
      const std::string& server, std::stop_token st, base::Clock::time_point deadline)>;
  using Now = std::function<base::Clock::time_point()>;

  explicit PublicIPLookup(std::vector<std::string> servers, Query query = {}, Now now = {},
                          std::chrono::milliseconds limit = kPublicLookupLimit);

  // Asks every server at once and keeps the first address that comes back; "" when there are
  // no servers. Returns within `limit` whatever the queries do: a query stuck in a name lookup
  // that no token can end is left to finish on its own (the lookup object joins it). Several
  // callers may look up at the same time; the later result wins.
  std::string get(std::stop_token st = {});

 private:
  const std::vector<std::string> servers_;
  const Query query_;
  const Now now_;
  const std::chrono::milliseconds limit_;

  std::mutex mu_;
  std::string addr_;                                 // guarded by mu_
  std::optional<base::Clock::time_point> foundAt_;   // guarded by mu_
  std::optional<base::Clock::time_point> failedAt_;  // guarded by mu_
  // Last member: its threads use the ones above, so it is joined before they go.
  base::TaskSet queries_;
};

}  // namespace tolvo::netinfo
