// A console reporter that also keeps each benchmark's figures (its median when repetitions
// run) and, once all have run, prints the targets a benchmark program names, each with its
// measured value and whether it was met.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tolvo::bench {

class TargetReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      if (median || !medianSeen_.count(name)) {
        micros_[name] = r.GetAdjustedRealTime();
        counters_[name] = r.counters;
      }
      if (median) medianSeen_[name] = true;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-60s %10s %8s\n", "target", "measured", "limit");
    targets();
  }

 protected:
  // Prints the program's targets through the calls below.
  virtual void targets() = 0;

  // A counter of benchmark `name` against its limit.
  void counter(const std::string& what, const std::string& name, const char* key, double limit) {
    if (!counters_.count(name) || !counters_[name].count(key)) return;
    line(what, counters_[name][key].value, limit);
  }
  // The real time of benchmark `name` in milliseconds (its time unit being microseconds).
  void absoluteMs(const std::string& what, const std::string& name, double limitMs) {
    if (!micros_.count(name)) return;
    line(what, micros_[name] / 1000.0, limitMs);
  }

 private:
  void line(const std::string& what, double value, double limit) {
    std::printf("%-60s %10.3f %8.3f  %s\n", what.c_str(), value, limit,
                value <= limit ? "ok" : "MISSED");
  }

  std::map<std::string, double> micros_;
  std::map<std::string, benchmark::UserCounters> counters_;
  std::map<std::string, bool> medianSeen_;
};

// main() of a benchmark program that reports its targets with `Reporter`.
template <typename Reporter>
int runWithTargets(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace tolvo::bench
