// Costs the thread library pays on every switch, each measured beside a
// reference from the same run; a summary at the end prints figure, reference
// and their ratio against the target.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../threads/paired_batches.h"
#include "kest/kest.h"

namespace {

// ---- kest_poll with nothing pending, beside one acquire load --------------
std::atomic<uintptr_t> reference_flag{0};

void poll_nothing_pending(benchmark::State& state) {
  for (auto _ : state) kest_poll();
}
BENCHMARK(poll_nothing_pending);

void atomic_acquire_load(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(reference_flag.load(std::memory_order_acquire));
}
BENCHMARK(atomic_acquire_load);

// ---- the domain lock uncontended, beside a bare mutex ----------------------
// The calling thread holds its domain's lock throughout the run, so one
// iteration gives it up and takes it back.
void domain_lock_release_acquire(benchmark::State& state) {
  for (auto _ : state) {
    kest_release_domain_lock();
    kest_acquire_domain_lock();
  }
}
BENCHMARK(domain_lock_release_acquire);

pthread_mutex_t reference_mutex = PTHREAD_MUTEX_INITIALIZER;
void pthread_mutex_lock_unlock(benchmark::State& state) {
  for (auto _ : state) {
    pthread_mutex_lock(&reference_mutex);
    pthread_mutex_unlock(&reference_mutex);
  }
}
BENCHMARK(pthread_mutex_lock_unlock);

// ---- allocation of a 3-field block, beside malloc and free -----------------
// The garbage is real: the collections it triggers are part of the cost.
void alloc_3_fields(benchmark::State& state) {
  const uint64_t before = kest_gc_stats().collections;
  for (auto _ : state)
    benchmark::DoNotOptimize(kest_alloc_3(0, kest_unit, kest_value_of_int(1), kest_unit));
  state.counters["collections"] = (double)(kest_gc_stats().collections - before);
}
BENCHMARK(alloc_3_fields);

// Header and three fields: the same 32 bytes.
void malloc_free_32_bytes(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(4 * sizeof(value));
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(malloc_free_32_bytes);

// ---- a list walk through the accessors, beside the same raw loads -----------
// The heap checking mode is off: what the accessors' flag test costs a
// program that does not use it. 4096 cells, so that the walk stays in cache
// and the test is not hidden behind memory latency. The difference sought is
// smaller than the load's drift on a shared machine, so the two walks are
// measured together (paired_batches; figure_ns, reference_ns: per walk).
value walked_list = kest_unit;  // a global root

void make_walked_list() {
  kest_register_global_root(&walked_list);
  for (int i = 0; i < 4096; i++) walked_list = kest_alloc_2(0, kest_value_of_int(i), walked_list);
}

[[gnu::noinline]] intptr_t walk_through_accessors(value l) {
  intptr_t sum = 0;
  for (; l != kest_unit; l = kest_field(l, 1)) sum += kest_int_of_value(kest_field(l, 0));
  return sum;
}

[[gnu::noinline]] intptr_t walk_with_raw_loads(value l) {
  intptr_t sum = 0;
  for (; l != kest_unit; l = ((value*)l)[1]) sum += ((value*)l)[0] >> 1;
  return sum;
}

void walk_batch(bool accessors, int n) {
  for (int k = 0; k < n; k++)
    benchmark::DoNotOptimize(accessors ? walk_through_accessors(walked_list) : walk_with_raw_loads(walked_list));
}
void field_walk_checking_off(benchmark::State& state) { paired_batches<walk_batch, 8>(state); }
BENCHMARK(field_walk_checking_off)->Name("field_walk/checking_off");

// ---- summary ------------------------------------------------------------
class summary_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        ns_[r.benchmark_name()] = r.real_accumulated_time * 1e9 / (double)r.iterations;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? -1 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

struct comparison {
  const char* figure;
  const char* reference;
  const char* target;
  bool (*met)(double figure_ns, double reference_ns);
};
const comparison comparisons[] = {
    {"poll_nothing_pending", "atomic_acquire_load", "about one load (ratio <= 2)",
     [](double f, double r) { return f <= 2 * r + 0.5; }},
    {"domain_lock_release_acquire", "pthread_mutex_lock_unlock", "ratio <= 1.5",
     [](double f, double r) { return f <= 1.5 * r; }},
    {"alloc_3_fields", "malloc_free_32_bytes", "under 50 ns",
     [](double f, double) { return f < 50; }},
};

void print_summary(const summary_reporter& rep) {
  std::printf("\n%-30s %9s   %-28s %9s %7s   %s\n", "figure", "ns", "reference", "ns", "ratio",
              "target");
  for (const comparison& c : comparisons) {
    double f = rep.ns(c.figure), r = rep.ns(c.reference);
    if (f < 0 || r < 0) continue;  // filtered out on the command line
    std::printf("%-30s %9.2f   %-28s %9.2f %7.2f   %s: %s\n", c.figure, f, c.reference, r,
                r > 0 ? f / r : 0.0, c.target, c.met(f, r) ? "met" : "NOT MET");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Benchmarks run in this thread, which now holds domain 0's runtime.
  kest_runtime_init(nullptr);
  make_walked_list();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  summary_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  print_summary(rep);
  benchmark::Shutdown();
  return 0;
}
