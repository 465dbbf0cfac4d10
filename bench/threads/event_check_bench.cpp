// What the event hooks cost the blocking-section and yield paths when no hook
// is added (and statistics are off): the library's paths, which test the
// events flag, beside copies of the same paths as they were before events
// existed, installed into the host the same way, so that both go through the
// host's hook calls alike and differ by the flag test alone. With a hook
// added, and with statistics on, the same crossing is printed for reference.
#include <benchmark/benchmark.h>

#include "bench_figures.h"
#include "kest/kest.h"
#include "st_stubs.h"

namespace {

// The blocking-section hooks and the yield without the events flag.
void enter_before_events(void) {
  save_runtime_state();
  thread_lock_release(kest_state->id);
}

void leave_before_events(void) {
  kest_thread_t th = caller_record();
  thread_lock_acquire(th->domain_id);
  restore_runtime_state(th);
}

__attribute__((noinline)) void yield_before_events(void) {
  st_masterlock* m = &thread_table[kest_state->id].thread_lock;
  if (st_masterlock_waiters(m) == 0) return;
  thread_yield();  // not reached: nobody waits here
}

void crossings(benchmark::State& state) {
  for (auto _ : state) {
    kest_enter_blocking_section();
    kest_leave_blocking_section();
  }
}

void blocking_section_before_events(benchmark::State& state) {
  kest_enter_blocking_section_hook = enter_before_events;
  kest_leave_blocking_section_hook = leave_before_events;
  crossings(state);
  kest_enter_blocking_section_hook = kest_thread_enter_blocking_section;
  kest_leave_blocking_section_hook = kest_thread_leave_blocking_section;
}
BENCHMARK(blocking_section_before_events)->Name("reference/enter_leave_before_events");

void blocking_section_no_hook(benchmark::State& state) { crossings(state); }
BENCHMARK(blocking_section_no_hook)->Name("blocking_section/enter_leave_no_hook");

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

void yield_before(benchmark::State& state) {
  for (auto _ : state) {
    yield_before_events();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(yield_before)->Name("reference/yield_before_events");

bench_pair_registration no_hook_pair("blocking_section/enter_leave_no_hook", "reference/enter_leave_before_events",
                                     1.05);
bench_pair_registration yield_pair("thread_yield/nobody_waiting", "reference/yield_before_events", 1.05);
bench_pair_registration one_hook_pair("blocking_section/enter_leave_one_hook", "blocking_section/enter_leave_no_hook",
                                      0);
bench_pair_registration stats_pair("blocking_section/enter_leave_stats_on", "blocking_section/enter_leave_no_hook", 0);

}  // namespace
