// What the host's caller checks cost the paths that pass them: an allocation,
// and a blocking section's enter+leave under the host's own hooks, beside
// copies of the same paths without the checks (which read kest_state and
// take the domain lock without recording its holder). Each pair alternates in
// short batches within one benchmark (paired_batches.h), so that load drift
// hits both alike; bench/table.py reads the counters.
#include <benchmark/benchmark.h>
#include <errno.h>

#include <cstdlib>

#include "../threads/paired_batches.h"
#include "internal.h"

namespace {

// ---- allocation of a 3-field block ---------------------------------------
// kest_alloc_3's path (the shared block allocation, inlined as the runtime's
// is) with kest_state in place of the holder's state.
[[gnu::always_inline]] inline value alloc_block_unchecked(uintptr_t wosize, unsigned tag)
    KEST_NO_LOCK_ANALYSIS("a copy of the allocation path, run by the runtime's holder") {
  kest_domain_state* st = kest_state;
  if (__builtin_expect(st == nullptr, 0)) kest_fatal_error("heap allocation from a thread outside the runtime");
  kest_domain_private* p = st->priv;
  if (__builtin_expect(kest_fault_hit(KEST_FAULT_HEAP), 0)) kest_raise_out_of_memory();
  if (__builtin_expect(g_stw_active_epoch.load(std::memory_order_acquire) != 0, 0)) stw_participate(st);
  p->words_since_gc += wosize + 2;
  if (__builtin_expect(p->words_since_gc > kest_params->gc_threshold_words, 0)) kest_collect();
  kest_block_prefix* b = nullptr;
  if (wosize <= SMALL_BLOCK_WORDS && (b = p->free_small[wosize]) != nullptr) {
    p->free_small[wosize] = b->next;
  } else {
    b = (kest_block_prefix*)malloc(sizeof(kest_block_prefix) + wosize * sizeof(value));
  }
  if (__builtin_expect(b == nullptr, 0)) {
    kest_collect();
    b = (kest_block_prefix*)malloc(sizeof(kest_block_prefix) + wosize * sizeof(value));
    if (!b) kest_raise_out_of_memory();
  }
  b->header = make_header(wosize, tag);
  b->next = p->blocks;
  p->blocks = b;
  if (kest_memprof_thread* m = p->memprof_current) {
    m->words.store(m->words.load(std::memory_order_relaxed) + wosize + 1, std::memory_order_relaxed);
  }
  return value_of_block_prefix(b);
}

__attribute__((noinline)) value alloc_3_unchecked(unsigned tag, value a, value b, value c) {
  value v = alloc_block_unchecked(3, tag);
  raw_field(v, 0) = a;
  raw_field(v, 1) = b;
  raw_field(v, 2) = c;
  return v;
}

__attribute__((noinline)) value alloc_3_checked(unsigned tag, value a, value b, value c) {
  return kest_alloc_3(tag, a, b, c);
}

void alloc_batch(bool checked, int n) {
  // Opaque to the compiler, so that neither copy is specialized for them.
  unsigned tag = 0;
  value unit = kest_unit;
  benchmark::DoNotOptimize(tag);
  benchmark::DoNotOptimize(unit);
  for (int i = 0; i < n; i++) {
    value v = checked ? alloc_3_checked(tag, unit, kest_value_of_int(i), unit)
                      : alloc_3_unchecked(tag, unit, kest_value_of_int(i), unit);
    benchmark::DoNotOptimize(v);
  }
}

// ---- enter+leave under the host's hooks ------------------------------------
// kest_enter_blocking_section and kest_leave_blocking_section reading
// kest_state, through hooks that copy the default ones around the domain
// lock as it is taken and given up without the holder's thread-local record:
// a word of the domain written with the holder's token (the record is left
// as it is: nothing inside the copy's section reads it). Out of line and
// through the hook variables, as the runtime's are.
std::atomic<uintptr_t> unrecorded_owner{0};
__attribute__((noinline)) void release_unrecorded() KEST_NO_LOCK_ANALYSIS("a copy of the primitive") {
  kest_domain_private* p = kest_state->priv;
  unrecorded_owner.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&p->domain_lock);
}
__attribute__((noinline)) void acquire_unrecorded() KEST_NO_LOCK_ANALYSIS("a copy of the primitive") {
  kest_domain_private* p = kest_state->priv;
  pthread_mutex_lock(&p->domain_lock);
  unrecorded_owner.store(thread_token(), std::memory_order_relaxed);
}
void enter_hook_unrecorded() {
  kest_bt_exit_vorn();
  release_unrecorded();
}
void leave_hook_unrecorded() {
  kest_bt_enter_vorn();
  acquire_unrecorded();
}

__attribute__((noinline)) void enter_unchecked() {
  int saved = errno;
  kest_domain_state* st = kest_state;
  if (__builtin_expect(st == nullptr, 0)) abort();
  bool run_actions = st->interrupt_pending.load(std::memory_order_acquire) != 0;
  for (;;) {
    if (run_actions) kest_process_pending_actions();
    kest_enter_blocking_section_hook();
    if (!kest_check_pending_signals()) break;
    kest_leave_blocking_section_hook();
    run_actions = true;
  }
  errno = saved;
}

__attribute__((noinline)) void leave_unchecked() {
  int saved = errno;
  kest_domain_state* st = kest_state;
  if (__builtin_expect(st == nullptr, 0)) abort();
  kest_leave_blocking_section_hook();
  if (kest_check_pending_signals()) kest_set_action_pending(st);
  errno = saved;
}

__attribute__((noinline)) void enter_checked() { kest_enter_blocking_section(); }
__attribute__((noinline)) void leave_checked() { kest_leave_blocking_section(); }

void crossing_batch(bool checked, int n) {
  void (*const runtime_enter)(void) = kest_enter_blocking_section_hook;
  void (*const runtime_leave)(void) = kest_leave_blocking_section_hook;
  if (!checked) {
    kest_enter_blocking_section_hook = enter_hook_unrecorded;
    kest_leave_blocking_section_hook = leave_hook_unrecorded;
  }
  for (int i = 0; i < n; i++) {
    if (checked) {
      enter_checked();
      leave_checked();
    } else {
      enter_unchecked();
      leave_unchecked();
    }
  }
  kest_enter_blocking_section_hook = runtime_enter;
  kest_leave_blocking_section_hook = runtime_leave;
}

void boundary_check_alloc(benchmark::State& s) { paired_batches<alloc_batch, 256>(s); }
void boundary_check_crossings(benchmark::State& s) { paired_batches<crossing_batch, 64>(s); }
BENCHMARK(boundary_check_alloc)->Name("boundary_check/alloc_3_fields");
BENCHMARK(boundary_check_crossings)->Name("boundary_check/enter_leave");

}  // namespace
