// The overrun watchdog: each domain's tick thread, on every pass, looks for a
// holder that lets its requests pass while others wait for the runtime, and
// reports it (protocol at the top of st_watchdog.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "kest/domain.h"

// The environment variables of the report: its threshold in milliseconds,
// and 1 or 0 for the holder's backtrace.
constexpr const char* KEST_OVERRUN_VARIABLE = "KEST_THREAD_OVERRUN_MS";
constexpr const char* KEST_OVERRUN_BACKTRACE_VARIABLE = "KEST_THREAD_OVERRUN_BACKTRACE";

// Who holds a domain's runtime, as the watchdog reads it: the holder's
// number and kernel thread id in one word, so that a reader never sees one
// thread's number with another's id. Kernel thread ids are below 2^22
// (the kernel's limit on pid_max).
constexpr int WATCHDOG_TID_BITS = 22;
inline uint64_t watchdog_card(uintptr_t number, int32_t tid) {
  return (uint64_t)number << WATCHDOG_TID_BITS | ((uint32_t)tid & ((1u << WATCHDOG_TID_BITS) - 1));
}
inline uintptr_t watchdog_card_number(uint64_t card) { return (uintptr_t)(card >> WATCHDOG_TID_BITS); }
inline int32_t watchdog_card_tid(uint64_t card) { return (int32_t)(card & ((1u << WATCHDOG_TID_BITS) - 1)); }

// One domain's watch, on its tick thread's stack.
struct st_watchdog {
  int32_t domain_id;
  bool posted;          // the last pass posted a request
  uint64_t switches;    // the domain's switch count at the last pass
  uint64_t card;        // the holder at the last pass
  uint64_t since_ns;    // the first pass that found this holder
  int missed;           // requests in a row this holder let pass with others waiting
  bool overrunning;     // an episode of this holder was reported
  bool line_written;    // ... and its line, when the report is on
  uint64_t waiters;     // at the last pass that found the holder overrunning,
  uint64_t last_seen_ns;  // ... and its time (for a report owed at its end)
};

void watchdog_start(st_watchdog& w, int32_t domain_id);
// One pass, made by the tick thread after each sleep and just before it
// posts its next request (`state` is its domain's state record).
void watchdog_pass(st_watchdog& w, kest_domain_state* state);

// Takes the report's settings from the environment unless set already.
void choose_overrun_report(void);
