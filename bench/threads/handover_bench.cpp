// Yield hand-over round trip between two threads of one domain (main yields
// to a partner, which yields straight back), against a bare model of the
// same hand-over with no runtime state, and a plain condition-variable
// ping-pong for scale.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <atomic>
#include <thread>

#include "bench_figures.h"
#include "model/master_lock_model.h"
#include "st_stubs.h"

namespace {

std::atomic<bool> partner_stop{false};

value partner_yields(value, value) {
  while (!partner_stop.load(std::memory_order_relaxed)) kest_thread_yield(kest_unit);
  return kest_unit;
}

void wait_for_one_waiter(std::atomic<uintptr_t>& waiters) {
  while (waiters.load(std::memory_order_acquire) == 0) std::this_thread::yield();
}

value join_partner(void* descr) {
  kest_thread_join(*(value*)descr);
  return kest_unit;
}

void kest_yield_round_trip(benchmark::State& state) {
  partner_stop = false;
  value partner = kest_unit;
  kest_local_roots roots(partner);
  partner = kest_thread_new(kest_alloc_closure(partner_yields, kest_unit));
  wait_for_one_waiter(thread_table[0].thread_lock.waiters);
  for (auto _ : state) kest_thread_yield(kest_unit);
  partner_stop = true;
  kest_thread_yield(kest_unit);  // the partner sees the stop and exits
  kest_protect(join_partner, &partner);
}
BENCHMARK(kest_yield_round_trip)->Name("handover/kest_yield_round_trip");

// The same hand-over in the bare model of the master lock.
void model_round_trip(benchmark::State& state) {
  model_master_lock m;
  model_acquire(m);  // the benchmark thread starts as the holder
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    model_acquire(m);
    while (!stop.load(std::memory_order_relaxed)) model_yield(m);
    model_release(m);
  });
  wait_for_one_waiter(m.waiters);
  for (auto _ : state) model_yield(m);
  stop = true;
  model_yield(m);
  model_release(m);
  partner.join();
}
BENCHMARK(model_round_trip)->Name("handover/model_round_trip");

void condvar_ping_pong(benchmark::State& state) {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  int turn = 0;  // 0: benchmark thread, 1: partner, 2: partner must stop
  std::thread partner([&] {
    pthread_mutex_lock(&lock);
    for (;;) {
      while (turn == 0) pthread_cond_wait(&changed, &lock);
      if (turn == 2) break;
      turn = 0;
      pthread_cond_signal(&changed);
    }
    pthread_mutex_unlock(&lock);
  });
  for (auto _ : state) {
    pthread_mutex_lock(&lock);
    turn = 1;
    pthread_cond_signal(&changed);
    while (turn == 1) pthread_cond_wait(&changed, &lock);
    pthread_mutex_unlock(&lock);
  }
  pthread_mutex_lock(&lock);
  turn = 2;
  pthread_cond_signal(&changed);
  pthread_mutex_unlock(&lock);
  partner.join();
  pthread_cond_destroy(&changed);
}
BENCHMARK(condvar_ping_pong)->Name("handover/condvar_ping_pong");

bench_pair_registration model_pair("handover/kest_yield_round_trip", "handover/model_round_trip", 1.2);
bench_pair_registration condvar_pair("handover/kest_yield_round_trip", "handover/condvar_ping_pong", 0);

}  // namespace
