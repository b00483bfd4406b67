#include "sysinfo/netwatch.h"

namespace tolvo::sysinfo {

NetWatch::NetWatch(NetWatchLinks links) : links_(std::move(links)) {
  if (!links_.clock) links_.clock = base::steadyTime();
  if (!links_.source) links_.source = sampleInterfaces;
}

void NetWatch::set(bool on) {
  std::unique_lock lock(mu_);
  if (!on) {
    deadline_.reset();
    return;
  }
  deadline_ = links_.clock->now() + kNetWatchSpan;
  // A watcher that is still running picks the new deadline up. One that has decided to stop
  // has already cleared running_, so a request never falls between the two.
  if (running_) return;
  running_ = true;
  lock.unlock();
  auto self = shared_from_this();
  const bool started =
      links_.spawn && links_.spawn([self](std::stop_token st) { self->run(std::move(st)); });
  if (!started) {
    std::lock_guard again(mu_);
    running_ = false;
  }
}

void NetWatch::run(std::stop_token st) {
  auto clock = links_.clock;
  Sampler sampler(links_.source, [clock] { return clock->now(); });
  (void)sampler.Sample();  // the baseline: the first figures need a previous sample
  for (;;) {
    const bool slept = clock->sleep(kNetWatchEvery, st);
    {
      std::lock_guard lock(mu_);
      if (!slept || !deadline_ || clock->now() >= *deadline_) {
        running_ = false;
        return;
      }
    }
    if (links_.send) links_.send(base::Json{{"t", "net"}, {"nets", toJson(sampler.Sample())}});
  }
}

}  // namespace tolvo::sysinfo
