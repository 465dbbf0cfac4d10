// A thread's round trip: create, let it run an empty closure, join it;
// beside the same round trip of a bare system thread.
#include <pthread.h>

#include "kest/kest.h"
#include "kest/thread.h"
#include "summary.h"

namespace {

value empty_closure = kest_unit;

value do_nothing(value, value) { return kest_unit; }
void* do_nothing_native(void*) { return nullptr; }

void kest_thread_round_trip(benchmark::State& state) {
  for (auto _ : state) kest::thread::join(kest::thread::create(empty_closure));
}

void pthread_round_trip(benchmark::State& state) {
  for (auto _ : state) {
    pthread_t t;
    if (pthread_create(&t, nullptr, do_nothing_native, nullptr) != 0) {
      state.SkipWithError("pthread_create failed");
      break;
    }
    pthread_join(t, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  kest_runtime_init(nullptr);
  kest::thread::init();
  kest_register_global_root(&empty_closure);
  empty_closure = kest_alloc_closure(do_nothing, kest_unit);

  // Medians of repetitions: a shared machine's load comes and goes.
  for (auto* b : {benchmark::RegisterBenchmark("kest thread create+join", kest_thread_round_trip),
                  benchmark::RegisterBenchmark("pthread_create+pthread_join", pthread_round_trip)})
    b->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
  benchmark::Initialize(&argc, argv);
  summary_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n");
  print_ratio("thread create+join round trip", reporter.ns("kest thread create+join") / 1e3,
              reporter.ns("pthread_create+pthread_join") / 1e3, "us", "pthread_create+join",
              "<= 1.30");
  kest_remove_global_root(&empty_closure);
  return 0;
}
