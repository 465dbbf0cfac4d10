// The process's state before a run, and the check that it is back to it.
#pragma once

#include <cstdint>

namespace stress {

struct process_state {
  int records;          // thread records in domain 0's ring
  int system_threads;   // entries of /proc/self/task
  intptr_t stat_live;   // stat allocations not freed
  uint64_t live_blocks; // heap blocks after a settled collection
  uint64_t finalized;   // finalizers run so far
  uintptr_t next_number;  // the next thread number the library gives out
};

// Holding domain 0's runtime, the other threads of the run ended.
process_state take_baseline();
// Stops domain 0's tick thread, then checks records, system threads, stat
// memory and heap blocks against `before`, and that exactly
// `owed_finalizers` finalizers ran since.
void check_baseline(const process_state& before, uint64_t owed_finalizers);
// Thread numbers the library gave out since `before`: one termination status
// each.
uint64_t numbers_issued(const process_state& before);
// Entries of /proc/self/task now.
int system_thread_count();

}  // namespace stress
