// 10,000 threads alive and parked at once in one domain: what making them
// until all wait costs per thread, the memory each one costs, and a full
// collection's time with them beside the same collection with none.
#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <vector>
#include <cstring>
#include <fstream>
#include <string>

#include "kest/kest.h"
#include "kest/thread.h"
#include "summary.h"

namespace {

constexpr int parked = 10000;
value threads = kest_unit;  // the descriptors, so that both collections see the same heap
value gate_mutex = kest_unit, gate_cond = kest_unit;
// Guarded by gate_mutex:
int parked_count = 0;
bool open_gate = false;

value park(value, value) {
  kest::mutex::lock(gate_mutex);
  if (++parked_count == parked) kest::condition::broadcast(gate_cond);
  while (!open_gate) kest::condition::wait(gate_cond, gate_mutex);
  kest::mutex::unlock(gate_mutex);
  return kest_unit;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The reference: as many bare system threads parked on a condition variable.
pthread_mutex_t bare_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t bare_cond = PTHREAD_COND_INITIALIZER;
int bare_parked = 0;     // guarded by bare_mutex
bool bare_open = false;  // guarded by bare_mutex

void* park_bare(void*) {
  pthread_mutex_lock(&bare_mutex);
  if (++bare_parked == parked) pthread_cond_broadcast(&bare_cond);
  while (!bare_open) pthread_cond_wait(&bare_cond, &bare_mutex);
  pthread_mutex_unlock(&bare_mutex);
  return nullptr;
}

double now_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

// What `parked` bare threads cost: the resident KiB per thread while they
// wait, and the microseconds per thread from the first creation until all of
// them wait.
struct bare_cost {
  double kib_per_thread;
  double create_park_us_per_thread;
};
bare_cost bare_thread_cost() {
  std::vector<pthread_t> ids(parked);
  long before = resident_kib();
  const double started = now_us();
  for (pthread_t& t : ids)
    if (pthread_create(&t, nullptr, park_bare, nullptr) != 0) {
      std::fprintf(stderr, "pthread_create failed\n");
      std::exit(1);
    }
  pthread_mutex_lock(&bare_mutex);
  while (bare_parked < parked) pthread_cond_wait(&bare_cond, &bare_mutex);
  const double all_parked = now_us();
  long after = resident_kib();
  bare_open = true;
  pthread_cond_broadcast(&bare_cond);
  pthread_mutex_unlock(&bare_mutex);
  for (pthread_t t : ids) pthread_join(t, nullptr);
  return {(double)(after - before) / parked, (all_parked - started) / parked};
}

void full_collection(benchmark::State& state) {
  for (auto _ : state) kest_collect();
}

}  // namespace

int main(int argc, char** argv) {
  kest_runtime_init(nullptr);
  kest::thread::init();
  for (value* root : {&threads, &gate_mutex, &gate_cond}) kest_register_global_root(root);
  gate_mutex = kest::mutex::create();
  gate_cond = kest::condition::create();
  threads = kest_alloc(parked, 0);
  benchmark::Initialize(&argc, argv);
  summary_reporter reporter;

  const char* with_none = "full collection, no other thread";
  benchmark::RegisterBenchmark(with_none, full_collection)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::ClearRegisteredBenchmarks();

  bare_cost bare;
  {
    // Outside the runtime: these threads know nothing of it.
    kest_blocking_section outside;
    bare = bare_thread_cost();
  }
  kest_collect();
  long before_kib = resident_kib();
  const double started = now_us();
  for (int i = 0; i < parked; ++i)
    kest_modify(&kest_field(threads, i), kest::thread::create(kest_alloc_closure(park, kest_unit)));
  kest::mutex::lock(gate_mutex);
  while (parked_count < parked) kest::condition::wait(gate_cond, gate_mutex);
  kest::mutex::unlock(gate_mutex);
  const double create_park_us = (now_us() - started) / parked;
  kest_collect();
  long after_kib = resident_kib();

  const char* with_parked = "full collection, 10000 threads parked";
  benchmark::RegisterBenchmark(with_parked, full_collection)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  kest::mutex::lock(gate_mutex);
  open_gate = true;
  kest::condition::broadcast(gate_cond);
  kest::mutex::unlock(gate_mutex);
  for (int i = 0; i < parked; ++i) kest::thread::join(kest_field(threads, i));

  // The descriptors stay reachable after their threads ended: the same heap
  // blocks to mark, without the threads' rings and stacks to scan.
  const char* with_ended = "full collection, 10000 ended threads";
  benchmark::ClearRegisteredBenchmarks();
  benchmark::RegisterBenchmark(with_ended, full_collection)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  double per_thread_kib = (double)(after_kib - before_kib) / parked;
  std::printf("\n%d threads parked: resident memory %ld KiB -> %ld KiB\n", parked, before_kib,
              after_kib);
  print_ratio("resident memory per parked thread", per_thread_kib, bare.kib_per_thread, "KiB",
              "per parked bare pthread", "");
  print_ratio("creating a thread that parks", create_park_us, bare.create_park_us_per_thread, "us",
              "a bare pthread that parks", "");
  print_ratio("full collection, 10000 parked", reporter.ns(with_parked) / 1e3,
              reporter.ns(with_none) / 1e3, "us", "the same with none", "");
  print_ratio("full collection, 10000 parked", reporter.ns(with_parked) / 1e3,
              reporter.ns(with_ended) / 1e3, "us", "their descriptors, threads ended", "");
  // One line for bench/table.py.
  std::printf(
      "{\"parked\":%d,\"resident_kib_per_thread\":%.3f,\"bare_kib_per_thread\":%.3f,\"collect_none_us\":%.3f,"
      "\"collect_parked_us\":%.3f,\"collect_ended_us\":%.3f,\"create_park_us_per_thread\":%.3f,"
      "\"bare_create_park_us_per_thread\":%.3f}\n",
      parked, per_thread_kib, bare.kib_per_thread, reporter.ns(with_none) / 1e3, reporter.ns(with_parked) / 1e3,
      reporter.ns(with_ended) / 1e3, create_park_us, bare.create_park_us_per_thread);
  for (value* root : {&threads, &gate_mutex, &gate_cond}) kest_remove_global_root(root);
  return 0;
}
