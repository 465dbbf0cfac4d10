// Thread event hooks: the table of added hooks and the dispatch to them
// (protocol at the top of st_thread_events.cpp). The call sites test
// thread_events_on() once and take the slow path only when it is set: the
// changes of a thread's state (thread_changes_table in st_stubs.h, reported
// from st_stubs.cpp, st_blocking.cpp, st_lifecycle.cpp, st_registration.cpp
// and st_domain_stop.cpp), an interrupt raised (INTERRUPTED,
// st_interrupts.cpp through thread_note_interrupt) and an overrun found
// (OVERRUN, st_watchdog.cpp, in the tick thread). The POSIX layer reports
// nothing itself (a yield's hand-over calls back into st_stubs.cpp for its
// events).
#pragma once

#include <atomic>
#include <cstdint>

#include "kest/threads.h"

// Bit of thread_events_wanted that the statistics own; the hooks' masks fill
// the low bits.
constexpr uint32_t THREAD_EVENTS_FOR_STATS = 1u << 31;

// Nonzero while some hook or the statistics want events: the union of the
// live hooks' masks and THREAD_EVENTS_FOR_STATS. Changed only by the table's
// writers (under its mutex) and by the statistics switch.
extern std::atomic<uint32_t> thread_events_wanted;

// Relaxed: the flag orders nothing. A thread that reads it stale misses the
// events of one step of a hook just added, or dispatches to a table that has
// just lost its last hook; the table's own protocol, not this flag, keeps a
// removed hook from running.
inline bool thread_events_on() { return thread_events_wanted.load(std::memory_order_relaxed) != 0; }

// CLOCK_MONOTONIC in nanoseconds: the events' timestamps.
uint64_t thread_event_clock(void);

// Calls every live hook whose mask has `e.kind`, in the calling thread.
void thread_events_dispatch(const kest_thread_event& e);

// Sets or clears THREAD_EVENTS_FOR_STATS, in step with the table's writers.
void thread_events_want_stats(bool on);

// Fork child only (one thread exists): the table's mutex is re-made and the
// counts of calls under way, which may name the parent's threads, cleared.
void thread_events_after_fork(void);
