// Blocking section enter+leave with nobody else in the domain, against the
// least the algorithm must do: the master lock's mutex twice and the domain
// lock once, as three bare mutex lock+unlock pairs.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include "bench_figures.h"
#include "kest/kest.h"

namespace {

void blocking_section_enter_leave(benchmark::State& state) {
  for (auto _ : state) {
    kest_enter_blocking_section();
    kest_leave_blocking_section();
  }
}
BENCHMARK(blocking_section_enter_leave)->Name("blocking_section/enter_leave");

pthread_mutex_t reference_mutexes[3] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                        PTHREAD_MUTEX_INITIALIZER};

void reference_three_mutex_pairs(benchmark::State& state) {
  for (auto _ : state) {
    for (pthread_mutex_t& m : reference_mutexes) {
      pthread_mutex_lock(&m);
      pthread_mutex_unlock(&m);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(reference_three_mutex_pairs)->Name("reference/three_mutex_pairs");

bench_pair_registration pair("blocking_section/enter_leave", "reference/three_mutex_pairs", 1.0);

}  // namespace
