// The fault switch for tests. Armed counts are per system thread so that the
// runtime's own background threads (bt, tick) never consume them; a
// process-wide count of armed sites keeps the check to one relaxed load when
// nothing is armed.
#include "kest/fault.h"

#include <atomic>

namespace {
thread_local unsigned t_countdown[KEST_FAULT_SITE_COUNT];
std::atomic<int> g_armed_sites{0};
}  // namespace

void kest_fault_inject(kest_fault_site site, unsigned nth) {
  unsigned& c = t_countdown[site];
  if (c != 0) g_armed_sites.fetch_sub(1, std::memory_order_relaxed);
  c = nth;
  if (c != 0) g_armed_sites.fetch_add(1, std::memory_order_relaxed);
}

void kest_fault_clear(void) {
  for (int s = 0; s < KEST_FAULT_SITE_COUNT; s++) kest_fault_inject((kest_fault_site)s, 0);
}

bool kest_fault_hit(kest_fault_site site) {
  if (g_armed_sites.load(std::memory_order_relaxed) == 0) return false;
  unsigned& c = t_countdown[site];
  if (c == 0) return false;
  if (--c != 0) return false;
  g_armed_sites.fetch_sub(1, std::memory_order_relaxed);
  return true;
}
