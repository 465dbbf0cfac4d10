// Per-thread and per-domain statistics of the runtime's turn-taking, and the
// per-thread side of every event: each change of a thread's state
// (thread_changes_table, st_stubs.h) reports its steps through thread_note,
// which keeps the statistics (when they are on) and calls the hooks. The
// POSIX layer reports nothing itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "kest/threads.h"
#include "st_histogram.h"

// One thread's figures, or one domain's sums. A thread's cell lives in its
// termination status (so it outlives the thread, as long as its descriptor
// does) and is written only by that thread, with relaxed loads and stores:
// readers in other threads want each figure whole, not a consistent set. A
// domain's sums are added to by all of its threads (relaxed RMWs).
struct kest_thread_stats_cell {
  std::atomic<uint64_t> held_ns{0};
  std::atomic<uint64_t> waited_ns{0};
  std::atomic<uint64_t> acquisitions{0};
  std::atomic<uint64_t> tick_switches{0};
  std::atomic<uint64_t> yields{0};
  std::atomic<uint64_t> interrupts{0};
  std::atomic<uint64_t> overruns{0};
  // Durations of the waits (READY to RESUMED) and holds (RESUMED to
  // SUSPENDED) counted in waited_ns and held_ns. A domain's are written by
  // its threads in turns, not by RMWs (st_thread_stats.cpp says why).
  st_histogram waits;
  st_histogram holds;
};

// Whether the statistics keep the histograms too: always, but for the
// benchmark that measures what they cost.
extern std::atomic<bool> stats_keep_histograms;

// What the events of one thread need between two steps. In the thread's
// record, or on the stack of a native thread that registers (its record does
// not exist yet when it first waits); used by that thread only.
struct st_thread_timeline {
  uintptr_t number;                // the thread's number
  kest_thread_stats_cell* stats;   // its cell; null until its descriptor exists
  uint64_t ready_at;               // 0, or the READY not yet followed by RESUMED
  uint64_t resumed_at;             // 0, or the RESUMED not yet followed by SUSPENDED
  // The statistics' period (st_thread_stats.cpp) in which `ready_at` and
  // `resumed_at` were taken; a step begun in an earlier one adds nothing.
  uint32_t period;
};

// Reports one step of the calling thread, which `t` describes, at time `at`
// (thread_event_clock): updates the statistics if they are on, then calls the
// hooks that want `kind`. Callers have seen thread_events_on() set.
void thread_note(st_thread_timeline& t, int32_t domain_id, int kind, uint64_t at);
// The two halves of thread_note, for the exit, whose statistics cell must
// not be touched once it has given the master lock up.
void thread_note_stats(st_thread_timeline& t, int32_t domain_id, int kind, uint64_t at);
void thread_note_hooks(const st_thread_timeline& t, int32_t domain_id, int kind, uint64_t at);
// Turns the statistics on or off (under the hooks' table lock, with the
// bit that makes the call sites report).
void thread_stats_switch_locked(bool on);
// A new domain in slot `domain_id` starts its sums at zero (its set-up).
void thread_stats_reset_domain(int32_t domain_id);
// A yield that handed the master lock over (not one a tick forced).
void thread_note_yield(st_thread_timeline& t, int32_t domain_id);
// An interrupt raised in the calling thread, which holds the runtime:
// counted always, reported to the hooks that want INTERRUPTED.
void thread_note_interrupt(st_thread_timeline& t, int32_t domain_id);
