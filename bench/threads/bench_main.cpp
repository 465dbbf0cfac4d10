// Runs the thread library's benchmarks in one process with the runtime and
// the library initialized (the main thread holds domain 0's runtime), then
// prints each figure beside its reference and the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "bench_figures.h"
#include "kest/kest.h"
#include "kest/threads.h"

std::vector<bench_pair>& bench_pairs() {
  static std::vector<bench_pair> pairs;
  return pairs;
}

namespace {

// Keeps the console output and records ns per iteration of each benchmark.
class recording_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns_per_iteration;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        ns_per_iteration[r.benchmark_name()] =
            r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  kest_runtime_init(nullptr);
  kest_thread_initialize(kest_unit);
  benchmark::Initialize(&argc, argv);
  recording_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-40s %12s   %-34s %12s %8s %8s\n", "figure", "ns", "reference", "ns", "ratio", "target");
  bool all_within = true;
  for (const bench_pair& p : bench_pairs()) {
    auto f = reporter.ns_per_iteration.find(p.figure);
    auto r = reporter.ns_per_iteration.find(p.reference);
    if (f == reporter.ns_per_iteration.end() || r == reporter.ns_per_iteration.end()) continue;
    const double ratio = f->second / r->second;
    const bool within = p.target_ratio == 0 || ratio <= p.target_ratio;
    all_within = all_within && within;
    char target[16] = "-";
    if (p.target_ratio != 0) std::snprintf(target, sizeof target, "%.2fx", p.target_ratio);
    std::printf("%-40s %12.1f   %-34s %12.1f %7.2fx %8s%s\n", p.figure.c_str(), f->second, p.reference.c_str(),
                r->second, ratio, target, within ? "" : "  (over target)");
  }
  std::printf("%s\n", all_within ? "all figures within their targets" : "some figures over their targets");
  benchmark::Shutdown();
  kest_thread_cleanup(kest_unit);
  return 0;
}
