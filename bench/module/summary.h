// Collects each benchmark's time per iteration so that a summary can print a
// figure beside its reference and the ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

class summary_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // The median of repetitions when there are some, else the single run.
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        ns_per_iteration_[base_name(r.benchmark_name())] =
            r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
  }
  // Nanoseconds per iteration of the benchmark named `name` (0 if it did not run).
  double ns(const std::string& name) const {
    auto it = ns_per_iteration_.find(name);
    return it == ns_per_iteration_.end() ? 0 : it->second;
  }

 private:
  // The registered name, without the "/real_time"-style suffixes.
  static std::string base_name(const std::string& full) { return full.substr(0, full.find('/')); }
  std::map<std::string, double> ns_per_iteration_;
};

inline void print_ratio(const char* what, double figure, double reference, const char* unit,
                        const char* reference_name, const char* target) {
  std::printf("%-34s %10.2f %s   %-28s %10.2f %s   ratio %.2f%s%s\n", what, figure, unit,
              reference_name, reference, unit, reference > 0 ? figure / reference : 0.0,
              target[0] ? "   target " : "", target);
}
