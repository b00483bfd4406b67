// The machine as the technician sees it: name and domain, operating system, processor, memory,
// volumes, disks, graphics adapters and network interfaces with live throughput.
//
// The slow facts (processor, memory, disks, graphics) are gathered once per process and cached,
// also when gathering them failed; the fast facts (identity, volumes, interfaces) are read on
// every call. Every failing source leaves its fields empty: nothing here is an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tolvo::sysinfo {

struct Volume {
  std::string mount;  // "C:" on Windows, the mount point on Linux
  std::string label;
  std::string fs;
  std::uint64_t total = 0;
  std::uint64_t free = 0;
};

struct Disk {
  std::string model;
  std::string media;
  std::string bus;
  std::uint64_t size = 0;
};

struct GPU {
  std::string name;
  std::string vendor;
  std::string kind;  // "dedicada", "integrada" or "virtual"
  std::uint64_t memory = 0;
  std::string memType;
};

struct NetIf {
  std::string name;
  std::string desc;
  std::uint64_t speed = 0;  // bits per second
  std::uint64_t rx = 0;     // bytes per second since the previous sample
  std::uint64_t tx = 0;
  std::vector<std::string> ips;  // IPv4, not link-local
  bool wireless = false;
};

struct Info {
  std::string host;
  std::string domain;
  bool inDomain = false;
  std::string os;
  std::string cpu;
  std::uint64_t ram = 0;
  std::string ramType;
  std::vector<Volume> volumes;
  std::vector<Disk> disks;
  std::vector<GPU> gpus;
  std::vector<NetIf> nets;
};

base::Json toJson(const NetIf& n);
base::Json toJson(const std::vector<NetIf>& nets);  // always an array
base::Json toJson(const Info& info);

// ---- rules

// The memory type's name for an SMBIOS memory type code; empty for codes without one.
std::string memTypeName(std::int64_t code);

inline constexpr std::uint64_t kIntegratedBelow = 1ull << 30;
// "dedicada", "integrada" or "virtual" from the adapter's name, vendor and memory.
std::string classifyGPU(std::string_view name, std::string_view vendor, std::uint64_t memory);

// The text an adapter gives for its memory: integrated adapters share the system's.
std::string gpuMemType(std::string_view kind, std::string_view ramType);

// ---- the slow facts

struct SlowFacts {
  std::string cpu;
  std::uint64_t ram = 0;
  std::string ramType;
  std::vector<Disk> disks;
  std::vector<GPU> gpus;
};

// A disk's media as reported: unspecified media is "SSD" on an NVMe bus, else empty.
std::string diskMedia(std::string_view media, std::string_view bus);

// The slow query's output (one compact JSON object, keys cpu, ram, ramtype, disks, gpus) turned
// into the facts; output that is not such an object gives none.
SlowFacts slowFactsFrom(std::string_view output);

// The operating system's slow query; runs every time it is called (Collect caches it).
SlowFacts querySlowFacts();

// ---- the fast facts

struct Identity {
  std::string host;    // upper case
  std::string domain;  // upper case; empty when unknown
  bool inDomain = false;
};
Identity identity();

std::vector<Volume> volumes();

// One interface in one sample, with the counters the throughput is worked out from.
struct IfSample {
  NetIf info;
  std::uint64_t index = 0;
  std::uint64_t inBytes = 0;
  std::uint64_t outBytes = 0;
};
// The interfaces that are up, not loopback and connected; only the hardware ones when there is
// at least one.
std::vector<IfSample> sampleInterfaces();

// Throughput between consecutive samples. `source` and `now` default to the system's.
class Sampler {
 public:
  using Clock = std::chrono::steady_clock;
  Sampler();
  Sampler(std::function<std::vector<IfSample>()> source, std::function<Clock::time_point()> now);

  std::vector<NetIf> Sample();

 private:
  std::function<std::vector<IfSample>()> source_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> last_;  // guarded by mu_
  std::optional<Clock::time_point> at_;                                    // guarded by mu_
};

// Less than this between two samples gives no figure: the counters move too little to mean
// anything.
inline constexpr std::chrono::milliseconds kMinSampleGap{200};

// The slow facts of a query run at most once; concurrent first callers wait for the one run.
class SlowCache {
 public:
  explicit SlowCache(std::function<SlowFacts()> query) : query_(std::move(query)) {}
  const SlowFacts& get();

 private:
  std::function<SlowFacts()> query_;
  std::once_flag once_;
  SlowFacts facts_;  // written once under once_
};

// The whole description: the process's cached slow facts, `osName`, and fresh fast facts (the
// interfaces from a fresh sampler, so their rx and tx are 0).
Info Collect(const std::string& osName);
// The same over a given cache.
Info collectWith(const std::string& osName, SlowCache& cache);

}  // namespace tolvo::sysinfo
