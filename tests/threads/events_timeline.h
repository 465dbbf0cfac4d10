// Recording the thread events as a timeline and checking its order.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kest/threads.h"

namespace kt {

struct recorded_event {
  int kind;
  int32_t domain;
  uintptr_t thread;
  uint64_t at;
  bool holding;  // the thread the hook ran in held its domain lock
  uint64_t held_ns;  // OVERRUN's
  uint64_t waiters;  // OVERRUN's
};

// Adds a hook that logs every event (in the order each thread reported its
// own) until destroyed or stopped.
class timeline_recorder {
 public:
  explicit timeline_recorder(int mask = KEST_THREAD_EVENT_ALL);
  ~timeline_recorder() { stop(); }
  timeline_recorder(const timeline_recorder&) = delete;
  timeline_recorder& operator=(const timeline_recorder&) = delete;
  void stop();
  std::vector<recorded_event> events();
  // Events of `kind` seen so far.
  int seen(int kind) { return kinds_seen[__builtin_ctz(kind)].load(); }

 private:
  static void hook(const kest_thread_event* e, void* self);
  std::mutex lock;
  std::vector<recorded_event> log;
  std::atomic<int> kinds_seen[8] = {};
  kest_thread_event_hook_t handle = 0;
};

const char* event_name(int kind);

// "" when the timeline keeps the rules, else the first rule it breaks:
// - each thread: STARTED, then READY, RESUMED, then TICK (optionally) and
//   SUSPENDED, then READY again or EXITED; its timestamps never go back. A
//   thread in `complete` must show all of it, from STARTED to EXITED; the
//   others may be seen from any point of it on (begun before the recorder).
// - each domain: the intervals from a RESUMED to the next SUSPENDED of the
//   same thread never overlap (one thread seen first holding counts from 0).
// - each TICK is followed, later on, by another thread's RESUMED in its
//   domain.
// OVERRUN is no step of the thread it names (its domain's tick thread
// reports it): it is left out.
std::string timeline_violation(const std::vector<recorded_event>& events, const std::set<uintptr_t>& complete);

// The events of one thread, in its order.
std::vector<recorded_event> of_thread(const std::vector<recorded_event>& events, uintptr_t thread);

}  // namespace kt
