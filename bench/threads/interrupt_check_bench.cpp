// What interrupts cost the paths that do not use them: the library's
// blocking-section hooks, which ask on the way back whether an interrupt is
// queued, beside a copy of the same hooks without that question, installed
// into the host the same way; and kest_poll with nothing pending, whose code
// interrupts did not change, beside a copy of it. Each pair alternates in
// short batches within one benchmark (as event_check_bench.cpp), so that
// load drift hits both alike; bench/table.py reads the counters.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench_figures.h"
#include "paired_batches.h"
#include "kest/kest.h"
#include "st_stubs.h"

namespace {

// The library's leave hook with events off, without the interrupt question.
void leave_without_interrupts(void) {
  kest_thread_t th = caller_record();
  if (__builtin_expect(th == nullptr || !th->outside, 0)) abort();
  th->outside = false;
  publish(th, KEST_THREAD_STATE_READY);
  thread_lock_acquire(th->domain_id);
  publish(th, KEST_THREAD_STATE_RUNNING);
  if (th->state->blocked_in.load(std::memory_order_relaxed) != nullptr)
    th->state->blocked_in.store(nullptr, std::memory_order_relaxed);
  restore_runtime_state(th);
}

void crossing_batch(bool library, int n) {
  kest_leave_blocking_section_hook = library ? kest_thread_leave_blocking_section : leave_without_interrupts;
  for (int i = 0; i < n; i++) {
    kest_enter_blocking_section();
    kest_leave_blocking_section();
  }
  kest_leave_blocking_section_hook = kest_thread_leave_blocking_section;
}

// Both out of line, so that the two differ in nothing but their bodies
// (inlined, they would differ by where the compiler puts each loop).
__attribute__((noinline)) void poll_library() { kest_poll(); }
__attribute__((noinline)) void poll_copy() {
  if (kest_safepoint_flag->load(std::memory_order_acquire) != 0) kest_handle_interrupts();
}

void poll_batch(bool library, int n) {
  for (int i = 0; i < n; i++) {
    if (library) poll_library();
    else poll_copy();
    benchmark::ClobberMemory();
  }
}

void interrupt_check_crossings(benchmark::State& s) { paired_batches<crossing_batch, 64>(s); }
void interrupt_check_poll(benchmark::State& s) { paired_batches<poll_batch, 1024>(s); }
BENCHMARK(interrupt_check_crossings)->Name("interrupt_check/enter_leave");
BENCHMARK(interrupt_check_poll)->Name("interrupt_check/poll_nothing_pending");

}  // namespace
