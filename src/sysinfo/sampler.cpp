// Throughput from consecutive samples of the interfaces' byte counters, and the whole
// description with its slow facts gathered once.
#include <chrono>

#include "sysinfo/sysinfo.h"

namespace tolvo::sysinfo {

Sampler::Sampler() : Sampler(sampleInterfaces, [] { return Clock::now(); }) {}

Sampler::Sampler(std::function<std::vector<IfSample>()> source,
                 std::function<Clock::time_point()> now)
    : source_(std::move(source)), now_(std::move(now)) {}

std::vector<NetIf> Sampler::Sample() {
  std::lock_guard lock(mu_);
  std::vector<IfSample> sample = source_ ? source_() : std::vector<IfSample>{};
  const auto now = now_();
  const double seconds = at_ ? std::chrono::duration<double>(now - *at_).count() : 0.0;
  const bool figures = at_ && now - *at_ > kMinSampleGap;
  std::vector<NetIf> out;
  out.reserve(sample.size());
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> counters;
  for (auto& s : sample) {
    NetIf n = std::move(s.info);
    n.rx = n.tx = 0;
    if (auto it = last_.find(s.index); figures && it != last_.end()) {
      // A counter that went backwards (reset, wrapped, another interface under the same index)
      // gives no figure rather than a huge one.
      if (s.inBytes >= it->second.first) {
        n.rx =
            static_cast<std::uint64_t>(static_cast<double>(s.inBytes - it->second.first) / seconds);
      }
      if (s.outBytes >= it->second.second) {
        n.tx = static_cast<std::uint64_t>(static_cast<double>(s.outBytes - it->second.second) /
                                          seconds);
      }
    }
    counters[s.index] = {s.inBytes, s.outBytes};
    out.push_back(std::move(n));
  }
  last_ = std::move(counters);
  at_ = now;
  return out;
}

const SlowFacts& SlowCache::get() {
  std::call_once(once_, [this] {
    if (query_) facts_ = query_();
  });
  return facts_;
}

Info collectWith(const std::string& osName, SlowCache& cache) {
  const SlowFacts& slow = cache.get();
  Info info;
  info.os = osName;
  auto id = identity();
  info.host = std::move(id.host);
  info.domain = std::move(id.domain);
  info.inDomain = id.inDomain;
  info.cpu = slow.cpu;
  info.ram = slow.ram;
  info.ramType = slow.ramType;
  info.disks = slow.disks;
  info.gpus = slow.gpus;
  info.volumes = volumes();
  info.nets = Sampler().Sample();
  return info;
}

Info Collect(const std::string& osName) {
  static SlowCache cache(querySlowFacts);
  return collectWith(osName, cache);
}

}  // namespace tolvo::sysinfo
