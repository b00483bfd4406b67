// Many agent channels in one process against one console: each device of the list runs its own
// `agent::Run` loop, as the service does for one. Prints, every `--every` seconds, how many are
// online and this process's memory, descriptors and threads, so that a run shows whether they
// stay flat.
//
//   tolvo-load-agents --host=H --port=P --ca=cert.pem --devices=FILE [--seconds=60] [--every=10]
//
// FILE: one device a line, "deviceId secret".
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/channel.h"
#include "base/log.h"

using namespace std::chrono_literals;
namespace agent = tolvo::agent;

namespace {

std::string flag(int argc, char** argv, const std::string& name, const std::string& def = {}) {
  const std::string p = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with(p)) return a.substr(p.size());
  }
  return def;
}

long statusField(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atol(line.c_str() + std::char_traits<char>::length(key));
  }
  return -1;
}

int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n - 1;  // the listing's own
}

}  // namespace

int main(int argc, char** argv) {
  const std::string host = flag(argc, argv, "host", "127.0.0.1");
  const int port = std::atoi(flag(argc, argv, "port", "0").c_str());
  const std::string ca = flag(argc, argv, "ca");
  const int seconds = std::atoi(flag(argc, argv, "seconds", "60").c_str());
  const int every = std::max(1, std::atoi(flag(argc, argv, "every", "10").c_str()));
  std::ifstream list(flag(argc, argv, "devices"));
  std::vector<std::pair<std::string, std::string>> devices;
  for (std::string id, secret; list >> id >> secret;) devices.emplace_back(id, secret);
  if (port <= 0 || devices.empty()) {
    std::fprintf(stderr, "uso: tolvo-load-agents --host=H --port=P --ca=F --devices=FICHERO [--seconds=N] [--every=N]\n");
    return 2;
  }

  std::atomic<int> online{0};
  std::atomic<int> welcomes{0};
  std::vector<std::jthread> loops;
  loops.reserve(devices.size());
  for (const auto& [id, secret] : devices) {
    auto shared = std::make_shared<agent::SharedConfig>();
    shared->config.Server = host;
    shared->config.Ports = {port};
    shared->config.DeviceID = id;
    shared->config.Secret = secret;
    agent::Hooks hooks;
    hooks.Hostname = "carga-" + id.substr(0, 8);
    hooks.OS = "Linux";
    hooks.Online = [&online, &welcomes](bool on) {
      online += on ? 1 : -1;
      if (on) ++welcomes;
    };
    agent::RunOptions opts;
    opts.caFile = ca;
    loops.emplace_back([shared, hooks, opts](std::stop_token st) {
      agent::Run(st, shared, "0.0.0-carga", tolvo::base::discardLogger(), hooks, opts);
    });
  }

  const auto t0 = std::chrono::steady_clock::now();
  std::printf("t_s\tonline\twelcomes\trss_kb\tfds\tthreads\n");
  for (int t = 0;; t += every) {
    std::printf("%d\t%d\t%d\t%ld\t%d\t%ld\n", t, online.load(), welcomes.load(), statusField("VmRSS:"),
                openDescriptors(), statusField("Threads:"));
    std::fflush(stdout);
    if (t >= seconds) break;
    std::this_thread::sleep_until(t0 + std::chrono::seconds(t + every));
  }
  for (auto& l : loops) l.request_stop();
  loops.clear();
  std::printf("fin\tonline=%d\n", online.load());
  return 0;
}
