// Yield and the interrupt hook when nobody waits: one atomic load (plus, for
// the hook, the bt check and a compare-and-exchange), no lock, no state copy.
#include <benchmark/benchmark.h>

#include <atomic>

#include "bench_figures.h"
#include "st_stubs.h"

namespace {

std::atomic<uintptr_t> reference_word{0};

// The reference: a call that does one acquire load.
__attribute__((noinline)) uintptr_t load_through_a_call(std::atomic<uintptr_t>* w) {
  return w->load(std::memory_order_acquire);
}

void reference_atomic_load_call(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(load_through_a_call(&reference_word));
}
BENCHMARK(reference_atomic_load_call)->Name("reference/atomic_load_call");

void thread_yield_nobody_waiting(benchmark::State& state) {
  for (auto _ : state) {
    thread_yield();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(thread_yield_nobody_waiting)->Name("thread_yield/nobody_waiting");

// The primitive language code calls: the caller check and the host's pending
// actions come before the same test.
void kest_thread_yield_nobody_waiting(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kest_thread_yield(kest_unit));
}
BENCHMARK(kest_thread_yield_nobody_waiting)->Name("kest_thread_yield/nobody_waiting");

// The hook is called through the host's hook variable, as the host calls it.
void interrupt_hook_nothing_posted(benchmark::State& state) {
  kest_state->requested_external_interrupt.store(0);
  for (auto _ : state) {
    kest_domain_external_interrupt_hook();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(interrupt_hook_nothing_posted)->Name("interrupt_hook/nothing_posted");

// A posted request, as the tick leaves it: the hook consumes it and yields
// to nobody. The reference posts the same way.
void interrupt_hook_request_posted(benchmark::State& state) {
  for (auto _ : state) {
    kest_state->requested_external_interrupt.store(1, std::memory_order_release);
    kest_domain_external_interrupt_hook();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(interrupt_hook_request_posted)->Name("interrupt_hook/request_posted");

void reference_post_and_load_call(benchmark::State& state) {
  for (auto _ : state) {
    kest_state->requested_external_interrupt.store(1, std::memory_order_release);
    benchmark::DoNotOptimize(load_through_a_call(&reference_word));
  }
}
BENCHMARK(reference_post_and_load_call)->Name("reference/post_and_load_call");

// What the hook is prescribed to do when nothing is posted, done by hand:
// the bt check and a failing compare-and-exchange.
void reference_bt_check_and_cas(benchmark::State& state) {
  kest_state->requested_external_interrupt.store(0);
  for (auto _ : state) {
    uintptr_t posted = 1;
    benchmark::DoNotOptimize(kest_bt_is_self());
    benchmark::DoNotOptimize(
        kest_state->requested_external_interrupt.compare_exchange_strong(posted, 0, std::memory_order_seq_cst));
  }
}
BENCHMARK(reference_bt_check_and_cas)->Name("reference/bt_check_and_cas");

bench_pair_registration yield_pair("thread_yield/nobody_waiting", "reference/atomic_load_call", 2.0);
bench_pair_registration primitive_pair("kest_thread_yield/nobody_waiting", "reference/atomic_load_call", 0);
bench_pair_registration hook_pair("interrupt_hook/nothing_posted", "reference/atomic_load_call", 2.0);
bench_pair_registration hook_ops_pair("interrupt_hook/nothing_posted", "reference/bt_check_and_cas", 0);
bench_pair_registration posted_pair("interrupt_hook/request_posted", "reference/post_and_load_call", 2.0);

}  // namespace
