// Collections while threads are parked: every parked thread's stack and
// roots are scanned, and the ended threads' termination statuses are
// finalized once their descriptors are dropped.
#include <cstdio>

#include "demo.h"
#include "kest/thread.h"

namespace {

constexpr int parked = 200;
constexpr int list_length = 50;
value gate_mutex = kest_unit, gate_cond = kest_unit;
// Guarded by gate_mutex:
int parked_count = 0;
bool open_gate = false;
int lists_intact = 0;

// A list of `n` cells (tag 0: head, tail) holding seed, seed+1, ...
value make_list(intptr_t seed, int n) {
  value list = kest_unit, cell = kest_unit;
  kest_local_roots roots(list, cell);
  for (int i = n - 1; i >= 0; --i) {
    cell = kest_alloc_2(0, kest_value_of_int(seed + i), list);
    list = cell;
  }
  return list;
}

bool list_holds(value list, intptr_t seed, int n) {
  for (int i = 0; i < n; ++i, list = kest_field(list, 1))
    if (!kest_is_block(list) || kest_field(list, 0) != kest_value_of_int(seed + i)) return false;
  return list == kest_unit;
}

// env: the thread's seed. The list lives only in this thread's local roots
// while the thread is parked: only a scan of parked threads keeps it.
value hold_list_and_park(value env, value) {
  intptr_t seed = kest_int_of_value(env);
  value list = make_list(seed, list_length);
  kest_local_roots roots(list);
  kest::mutex::lock(gate_mutex);
  ++parked_count;
  kest::condition::broadcast(gate_cond);
  while (!open_gate) kest::condition::wait(gate_cond, gate_mutex);
  lists_intact += list_holds(list, seed, list_length);
  kest::mutex::unlock(gate_mutex);
  return kest_unit;
}

}  // namespace

demo_result show_collections_while_parked() {
  heading("Collections while threads are parked",
          "200 threads each build a 50-cell list, keep it in their local roots and\n"
          "   park on a condition variable. Full collections run meanwhile; then the\n"
          "   threads check their lists.");
  kest_register_global_root(&gate_mutex);
  kest_register_global_root(&gate_cond);
  gate_mutex = kest::mutex::create();
  gate_cond = kest::condition::create();
  value threads = kest_alloc(parked, 0);
  kest_register_global_root(&threads);
  for (int i = 0; i < parked; ++i)
    kest_modify(&kest_field(threads, i), kest::thread::create(kest_alloc_closure(
                                             hold_list_and_park, kest_value_of_int(1000 * i))));
  kest::mutex::lock(gate_mutex);
  while (parked_count < parked) kest::condition::wait(gate_cond, gate_mutex);
  kest::mutex::unlock(gate_mutex);

  uint64_t before = kest_gc_stats().collections;
  for (int i = 0; i < 3; ++i) {
    uint64_t t = now_ns();
    kest_collect();
    say("   collection %d, %d threads parked: %.2f ms, %llu blocks live\n", i + 1, parked,
        ms_between(t, now_ns()), (unsigned long long)kest_gc_stats().live_blocks);
  }
  uint64_t ran = kest_gc_stats().collections - before;

  kest::mutex::lock(gate_mutex);
  open_gate = true;
  kest::condition::broadcast(gate_cond);
  kest::mutex::unlock(gate_mutex);
  for (int i = 0; i < parked; ++i) kest::thread::join(kest_field(threads, i));
  say("   %d of %d threads found their list intact after the collections\n", lists_intact, parked);

  // Dropping the descriptors leaves the ended threads' statuses unreachable.
  kest_collect();
  uint64_t finalized_before = kest_gc_stats().customs_finalized;
  kest_remove_global_root(&threads);
  kest_collect();
  uint64_t finalized = kest_gc_stats().customs_finalized - finalized_before;
  kest_remove_global_root(&gate_mutex);
  kest_remove_global_root(&gate_cond);

  char figure[200];
  snprintf(figure, sizeof figure, "%llu collections; %d/%d lists intact; %llu join records freed",
           (unsigned long long)ran, lists_intact, parked, (unsigned long long)finalized);
  say("   once the descriptors are dropped, the collector frees the %llu records\n"
      "   a join of those threads waited on\n",
      (unsigned long long)finalized);
  return {"collections", figure, ran >= 3 && lists_intact == parked && finalized == (uint64_t)parked};
}
