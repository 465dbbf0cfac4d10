// Memory-profiler thread states and the switch trace.
//
// The current state of a domain changes only in its runtime holder
// (kest_memprof_enter_thread); allocation adds to it. The switch count is
// written by the runtime holder and read by anyone (relaxed: a statistic).
// The trace ring is guarded by the domain's trace_mutex.
#include <new>

#include "internal.h"

namespace {
std::atomic<uint64_t> g_next_serial{1};

kest_memprof_thread* make_state(kest_domain_state* st) {
  auto* t = new (std::nothrow) kest_memprof_thread;
  if (!t) return nullptr;
  t->words.store(0, std::memory_order_relaxed);
  t->serial = g_next_serial.fetch_add(1, std::memory_order_relaxed);
  t->domain = st;
  return t;
}
}  // namespace

kest_memprof_thread* kest_memprof_new_thread(kest_domain_state* st) {
  if (kest_fault_hit(KEST_FAULT_MEMPROF)) return nullptr;
  return make_state(st);
}

kest_memprof_thread* kest_memprof_main_thread(kest_domain_state* st) {
  kest_domain_private* p = st->priv;
  if (!p->memprof_main && kest_fault_hit(KEST_FAULT_MEMPROF)) return nullptr;
  if (!p->memprof_main) p->memprof_main = make_state(st);
  return p->memprof_main;
}

void kest_memprof_enter_thread(kest_memprof_thread* t) {
  kest_domain_state* st = kest_state;
  kest_domain_private* p = st->priv;
  p->memprof_current = t;
  p->switch_count.store(p->switch_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (p->trace_on.load(std::memory_order_relaxed)) {
    pthread_mutex_lock(&p->trace_mutex);
    if (p->trace_capacity) {
      p->trace[(p->trace_head + p->trace_count) % p->trace_capacity] = {monotonic_ns(), t ? t->serial : 0};
      if (p->trace_count < p->trace_capacity) p->trace_count++;
      else p->trace_head = (p->trace_head + 1) % p->trace_capacity;
    }
    pthread_mutex_unlock(&p->trace_mutex);
  }
}

void kest_memprof_delete_thread(kest_memprof_thread* t) {
  if (!t) return;
  kest_domain_private* p = t->domain->priv;
  if (p->memprof_current == t) p->memprof_current = nullptr;
  if (p->memprof_main == t) p->memprof_main = nullptr;
  delete t;
}

uint64_t kest_memprof_words(const kest_memprof_thread* t) { return t ? t->words.load(std::memory_order_relaxed) : 0; }
uint64_t kest_memprof_serial(const kest_memprof_thread* t) { return t ? t->serial : 0; }
kest_memprof_thread* kest_memprof_current(void) { return kest_state ? kest_state->priv->memprof_current : nullptr; }

uint64_t kest_switch_count(int domain) {
  if (domain < 0 || domain >= g_domain_slots) return 0;
  return g_domain_states[domain]->priv->switch_count.load(std::memory_order_relaxed);
}

void kest_switch_trace_start(size_t capacity) {
  kest_domain_private* p = kest_state->priv;
  // Made before the lock is taken: a failure leaves the old trace as it was.
  kest_switch_event* ring = nullptr;
  if (capacity) {
    ring = new (std::nothrow) kest_switch_event[capacity];
    if (!ring) kest_raise_out_of_memory();
  }
  pthread_mutex_lock(&p->trace_mutex);
  kest_switch_event* old = p->trace;
  p->trace = ring;
  p->trace_capacity = capacity;
  p->trace_head = p->trace_count = 0;
  p->trace_on.store(capacity != 0, std::memory_order_relaxed);
  pthread_mutex_unlock(&p->trace_mutex);
  delete[] old;
}

size_t kest_switch_trace_read(int domain, kest_switch_event* out, size_t max) {
  if (domain < 0 || domain >= g_domain_slots) return 0;
  kest_domain_private* p = g_domain_states[domain]->priv;
  pthread_mutex_lock(&p->trace_mutex);
  size_t n = p->trace_count < max ? p->trace_count : max;
  for (size_t i = 0; i < n; i++) out[i] = p->trace[(p->trace_head + i) % p->trace_capacity];
  pthread_mutex_unlock(&p->trace_mutex);
  return n;
}
