// Stat memory: malloc with the fault switch and a live-allocation count.
#include <cstdlib>

#include "internal.h"

namespace {
// Rises only when an allocation succeeds and falls on each non-null free, so stat memory must go
// back through kest_stat_free: plain free would leave the count too high. Relaxed order is enough,
// since no other data is published through it.
std::atomic<intptr_t> g_live_stat{0};
}

void* kest_stat_alloc_noexc(size_t bytes) {
  if (kest_fault_hit(KEST_FAULT_STAT_ALLOC)) return nullptr;
  // malloc(0) may return null, which kest_stat_alloc would report as out of memory.
  void* p = malloc(bytes == 0 ? 1 : bytes);
  if (p) g_live_stat.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void* kest_stat_calloc_noexc(size_t count, size_t bytes) {
  if (kest_fault_hit(KEST_FAULT_STAT_ALLOC)) return nullptr;
  void* p = calloc(count == 0 ? 1 : count, bytes == 0 ? 1 : bytes);
  if (p) g_live_stat.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void* kest_stat_alloc(size_t bytes) {
  void* p = kest_stat_alloc_noexc(bytes);
  if (!p) kest_raise_out_of_memory();
  return p;
}

void kest_stat_free(void* p) {
  if (!p) return;
  g_live_stat.fetch_sub(1, std::memory_order_relaxed);
  free(p);
}

intptr_t kest_stat_live_count(void) { return g_live_stat.load(std::memory_order_relaxed); }
