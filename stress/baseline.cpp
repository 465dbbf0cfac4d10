// What the process holds before the run and must hold again after it: thread
// records, system threads, stat memory, heap blocks; and the finalizers the
// run's dropped blocks owe.
#include <dirent.h>

#include <cstdio>

#include "baseline.h"
#include "st_stubs.h"
#include "stress.h"

namespace stress {

namespace {

int system_threads() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

// Collections until the heap stops shrinking: a finalizer may drop the last
// reference to more blocks.
void settle_heap() {
  uint64_t live = UINT64_MAX;
  for (int i = 0; i < 8; i++) {
    kest_collect();
    uint64_t now = kest_gc_stats().live_blocks;
    if (now == live) break;
    live = now;
  }
}

// A thread that was just joined may still be listed for a moment: the count
// is taken once it has held still for a while.
int settled_system_threads() {
  int n = system_threads();
  for (int same = 0; same < 20;) {
    pause_outside(1000);
    int now = system_threads();
    same = now == n ? same + 1 : 0;
    n = now;
  }
  return n;
}

}  // namespace

process_state take_baseline() {
  settle_heap();
  process_state s;
  s.records = ring_length(0);
  s.system_threads = settled_system_threads();
  s.stat_live = kest_stat_live_count();
  kest_gc_counters gc = kest_gc_stats();
  s.live_blocks = gc.live_blocks;
  s.finalized = gc.customs_finalized;
  s.next_number = thread_next_id.load();
  return s;
}

void check_baseline(const process_state& before, uint64_t owed_finalizers) {
  kest_thread_cleanup(kest_unit);  // domain 0's tick thread
  for (int d = 1; d < kest_params->max_domains; d++)
    if (ring_length(d) != 0) violation("domain %d still has %d thread records", d, ring_length(d));
  if (ring_length(0) != before.records)
    violation("domain 0 has %d thread records, %d before the run", ring_length(0), before.records);
  // Finalizers free the statuses' events; threads that ended give their last
  // resources back after they released the runtime: wait for them
  // (generously), outside the runtime.
  settle_heap();
  bool settled = wait_inside(
      [&] { return system_threads() == before.system_threads && kest_stat_live_count() == before.stat_live; },
      std::chrono::seconds(30));
  if (!settled) {
    violation("%d system threads, %d before the run", system_threads(), before.system_threads);
    violation("%ld stat allocations live, %ld before the run", (long)kest_stat_live_count(), (long)before.stat_live);
  }
  settle_heap();
  kest_gc_counters gc = kest_gc_stats();
  if (gc.live_blocks != before.live_blocks)
    violation("%llu heap blocks live, %llu before the run", (unsigned long long)gc.live_blocks,
              (unsigned long long)before.live_blocks);
  uint64_t finalized = gc.customs_finalized - before.finalized;
  if (finalized != owed_finalizers)
    violation("%llu finalizers ran, the run's dropped blocks owed %llu", (unsigned long long)finalized,
              (unsigned long long)owed_finalizers);
  printf("baseline: %d records, %d system threads, %ld stat allocations, %llu heap blocks; "
         "%llu finalizers run\n",
         ring_length(0), system_threads(), (long)kest_stat_live_count(), (unsigned long long)gc.live_blocks,
         (unsigned long long)finalized);
}

int system_thread_count() { return system_threads(); }

uint64_t numbers_issued(const process_state& before) { return thread_next_id.load() - before.next_number; }

}  // namespace stress
