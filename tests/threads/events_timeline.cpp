/*
 * Logs thread events through a runtime hook and checks a copy of that log against ordering rules.
 * The hook appends under the recorder's mutex, and the checks work on the copy without locking.
 * timeline_violation replays each thread's events through may_follow while gathering the intervals
 * in which it held its domain, then compares those intervals across threads, and last looks for a
 * handover after each TICK. The first broken rule ends the check, so later passes see only logs
 * whose per-thread order holds.
 */
#include "events_timeline.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "kest/domain.h"

namespace kt {

timeline_recorder::timeline_recorder(int mask) { handle = kest_thread_add_event_hook(hook, mask, this); }

void timeline_recorder::stop() {
  if (handle != 0) kest_thread_remove_event_hook(handle);
  // Clearing the handle makes a second stop(), such as the destructor's, do nothing.
  handle = 0;
}

std::vector<recorded_event> timeline_recorder::events() {
  std::lock_guard<std::mutex> g(lock);
  return log;
}

void timeline_recorder::hook(const kest_thread_event* e, void* arg) {
  auto* self = (timeline_recorder*)arg;
  // The null test must come first: it keeps the lock query from running on a thread without a
  // runtime state.
  const bool holding = kest_state != nullptr && kest_domain_lock_is_mine();
  {
    std::lock_guard<std::mutex> g(self->lock);
    self->log.push_back({e->kind, e->domain_id, e->thread_number, e->timestamp_ns, holding, e->held_ns, e->waiters});
  }
  // The kind must be a single bit among the lowest eight: kind 4 counts in slot 2. Counting after
  // the append means that whoever sees the count also finds the event in the log.
  self->kinds_seen[__builtin_ctz(e->kind)]++;
}

const char* event_name(int kind) {
  switch (kind) {
    case KEST_THREAD_EVENT_STARTED: return "STARTED";
    case KEST_THREAD_EVENT_READY: return "READY";
    case KEST_THREAD_EVENT_RESUMED: return "RESUMED";
    case KEST_THREAD_EVENT_SUSPENDED: return "SUSPENDED";
    case KEST_THREAD_EVENT_EXITED: return "EXITED";
    case KEST_THREAD_EVENT_TICK: return "TICK";
    case KEST_THREAD_EVENT_INTERRUPTED: return "INTERRUPTED";
    case KEST_THREAD_EVENT_OVERRUN: return "OVERRUN";
  }
  return "?";
}

std::vector<recorded_event> of_thread(const std::vector<recorded_event>& events, uintptr_t thread) {
  std::vector<recorded_event> out;
  for (const recorded_event& e : events)
    if (e.thread == thread) out.push_back(e);
  return out;
}

namespace {

bool may_follow(int prev, int next) {
  switch (prev) {
    case 0: return next == KEST_THREAD_EVENT_STARTED;
    case KEST_THREAD_EVENT_STARTED: return next == KEST_THREAD_EVENT_READY;
    case KEST_THREAD_EVENT_READY: return next == KEST_THREAD_EVENT_RESUMED;
    case KEST_THREAD_EVENT_RESUMED:
    case KEST_THREAD_EVENT_INTERRUPTED:
      return next == KEST_THREAD_EVENT_SUSPENDED || next == KEST_THREAD_EVENT_TICK ||
             next == KEST_THREAD_EVENT_INTERRUPTED;
    case KEST_THREAD_EVENT_TICK: return next == KEST_THREAD_EVENT_SUSPENDED;
    case KEST_THREAD_EVENT_SUSPENDED: return next == KEST_THREAD_EVENT_READY || next == KEST_THREAD_EVENT_EXITED;
  }
  return false;  // nothing follows EXITED
}

// Half-open: a hold of 10 to 20 and one of 20 to 30 do not overlap.
struct interval {
  uint64_t from, to;
  uintptr_t thread;
};

}  // namespace

std::string timeline_violation(const std::vector<recorded_event>& events, const std::set<uintptr_t>& complete) {
  std::ostringstream why;
  std::set<uintptr_t> threads;
  for (const recorded_event& e : events) threads.insert(e.thread);
  for (uintptr_t n : complete)
    if (!threads.count(n)) return "thread " + std::to_string(n) + " reported nothing";

  std::map<int32_t, std::vector<interval>> held;
  for (uintptr_t n : threads) {
    const std::vector<recorded_event> mine = of_thread(events, n);
    const bool whole = complete.count(n) != 0;
    int prev = whole ? 0 : -1;  // -1: seen from the middle of its life
    uint64_t last_at = 0;
    bool holding = false;
    uint64_t hold_from = 0;
    for (const recorded_event& e : mine) {
      // Skipped before prev and last_at change, so its timestamp cannot make the thread's next
      // event look early.
      if (e.kind == KEST_THREAD_EVENT_OVERRUN) continue;
      if (prev != -1 && !may_follow(prev, e.kind)) {
        why << "thread " << n << ": " << event_name(e.kind) << " after "
            << (prev == 0 ? "nothing" : event_name(prev));
        return why.str();
      }
      if (e.at < last_at) {
        why << "thread " << n << ": " << event_name(e.kind) << " earlier than the event before it";
        return why.str();
      }
      // A first event of SUSPENDED or TICK implies a RESUMED before recording began; hold_from
      // stays 0.
      if (prev == -1 && (e.kind == KEST_THREAD_EVENT_SUSPENDED || e.kind == KEST_THREAD_EVENT_TICK)) holding = true;
      if (e.kind == KEST_THREAD_EVENT_RESUMED) {
        holding = true;
        hold_from = e.at;
      }
      if (e.kind == KEST_THREAD_EVENT_SUSPENDED) {
        held[e.domain].push_back({hold_from, e.at, n});
        holding = false;
      }
      prev = e.kind;
      last_at = e.at;
    }
    // Still holding when the log ends: the open end makes any later RESUMED of another thread in
    // this domain an overlap.
    if (holding) held[mine.back().domain].push_back({hold_from, UINT64_MAX, n});
    if (whole && prev != KEST_THREAD_EVENT_EXITED) {
      why << "thread " << n << " ends with " << event_name(prev) << ", not EXITED";
      return why.str();
    }
  }

  for (auto& [domain, intervals] : held) {
    std::sort(intervals.begin(), intervals.end(), [](const interval& a, const interval& b) { return a.from < b.from; });
    // Once sorted by start, comparing neighbours is enough: if each starts at or after the
    // previous end, no two overlap.
    for (size_t i = 1; i < intervals.size(); i++) {
      if (intervals[i].from < intervals[i - 1].to) {
        why << "domain " << domain << ": thread " << intervals[i].thread << " resumed while thread "
            << intervals[i - 1].thread << " held the runtime";
        return why.str();
      }
    }
  }

  for (const recorded_event& tick : events) {
    if (tick.kind != KEST_THREAD_EVENT_TICK) continue;
    // Searches the whole log by timestamp, since threads' entries may be appended out of time
    // order; an equal timestamp counts.
    bool handed = std::any_of(events.begin(), events.end(), [&](const recorded_event& e) {
      return e.kind == KEST_THREAD_EVENT_RESUMED && e.domain == tick.domain && e.thread != tick.thread &&
             e.at >= tick.at;
    });
    if (!handed) return "thread " + std::to_string(tick.thread) + ": a TICK that no other thread's RESUMED follows";
  }
  return "";
}

}  // namespace kt
