// What the event hooks cost the blocking-section and yield paths when no hook
// is added (and statistics are off): the library's paths, which test the
// events flag, beside copies of the same paths as they were before events
// existed, installed into the host the same way, so that both go through the
// host's hook calls alike and differ by the flag test alone.
//
// On a shared machine the load drifts by more than the difference sought, so
// the figure and its reference are not run one after the other: one
// benchmark alternates both paths in short batches, times each, and reports
// both as counters (figure_ns, reference_ns; bench/table.py reads them). With a hook added, and with statistics
// on, the same crossing is printed for reference; with statistics on, the
// histograms' share is measured the same way, with and without them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "bench_figures.h"
#include "paired_batches.h"
#include "kest/kest.h"
#include "st_stubs.h"

namespace {

// The blocking-section hooks and the yield without the events flag (the
// hooks' misuse checks kept, so that the two differ by the flag test alone).
void enter_before_events(void) {
  kest_thread_t th = caller_record();
  if (__builtin_expect(th == nullptr || th->outside, 0)) abort();
  th->outside = true;
  save_runtime_state();
  thread_lock_release(kest_state->id);
}

void leave_before_events(void) {
  kest_thread_t th = caller_record();
  if (__builtin_expect(th == nullptr || !th->outside, 0)) abort();
  th->outside = false;
  thread_lock_acquire(th->domain_id);
  restore_runtime_state(th);
}

__attribute__((noinline)) void yield_before_events(void) {
  st_masterlock* m = &thread_table[kest_state->id].thread_lock;
  if (st_masterlock_waiters(m) == 0) return;
  thread_yield();  // not reached: nobody waits here
}

void install_hooks(bool library) {
  kest_enter_blocking_section_hook = library ? kest_thread_enter_blocking_section : enter_before_events;
  kest_leave_blocking_section_hook = library ? kest_thread_leave_blocking_section : leave_before_events;
}

void crossing_batch(bool library, int n) {
  install_hooks(library);
  for (int i = 0; i < n; i++) {
    kest_enter_blocking_section();
    kest_leave_blocking_section();
  }
  install_hooks(true);
}

void yield_batch(bool library, int n) {
  for (int i = 0; i < n; i++) {
    if (library) thread_yield();
    else yield_before_events();
    benchmark::ClobberMemory();
  }
}

void event_check_crossings(benchmark::State& s) { paired_batches<crossing_batch, 64>(s); }
void event_check_yield(benchmark::State& s) { paired_batches<yield_batch, 1024>(s); }
BENCHMARK(event_check_crossings)->Name("event_check/enter_leave");
BENCHMARK(event_check_yield)->Name("event_check/yield_nobody_waiting");

void crossings(benchmark::State& state) {
  for (auto _ : state) {
    kest_enter_blocking_section();
    kest_leave_blocking_section();
  }
}

void ignore_event(const kest_thread_event*, void*) {}

void blocking_section_one_hook(benchmark::State& state) {
  kest_thread_event_hook_t h = kest_thread_add_event_hook(ignore_event, KEST_THREAD_EVENT_ALL, nullptr);
  crossings(state);
  kest_thread_remove_event_hook(h);
}
BENCHMARK(blocking_section_one_hook)->Name("blocking_section/enter_leave_one_hook");

void blocking_section_stats_on(benchmark::State& state) {
  kest_thread_enable_stats(1);
  crossings(state);
  kest_thread_enable_stats(0);
}
BENCHMARK(blocking_section_stats_on)->Name("blocking_section/enter_leave_stats_on");

// What the histograms add to a crossing with statistics on: the same
// crossings in alternating batches with and without them ("library" is with).
void histogram_batch(bool with, int n) {
  stats_keep_histograms.store(with, std::memory_order_relaxed);
  for (int i = 0; i < n; i++) {
    kest_enter_blocking_section();
    kest_leave_blocking_section();
  }
  stats_keep_histograms.store(true, std::memory_order_relaxed);
}

void stats_histograms(benchmark::State& state) {
  kest_thread_enable_stats(1);
  paired_batches<histogram_batch, 64>(state);
  kest_thread_enable_stats(0);
}
BENCHMARK(stats_histograms)->Name("stats_histograms/enter_leave");

bench_pair_registration one_hook_pair("blocking_section/enter_leave_one_hook", "blocking_section/enter_leave", 0);
bench_pair_registration stats_pair("blocking_section/enter_leave_stats_on", "blocking_section/enter_leave", 0);

}  // namespace
