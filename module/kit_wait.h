// The kit's waits: a deadline made from a seconds argument, and one call
// that waits on an object's state with that deadline, outside the runtime.
// These waits are not interruptible yet: an interrupt is raised once the
// wait ends, at the next safepoint.
//
// Contract of wait_until:
// - The object keeps its state under its own `guard` (a leaf mutex) and
//   signals (or broadcasts) `cond` under `guard` whenever `ready` may have
//   become true.
// - The caller holds the runtime, not `guard`, and keeps rooted the blocks
//   it needs afterwards.
// - `ready()` runs under `guard`, outside the runtime: true ends the wait,
//   and it may take what was waited for. It touches no heap value.
// - `abandon()` runs under `guard`, at most once, when the wait ends without
//   `ready` (a timeout, or a raise as the wait begins): it undoes what the
//   caller registered for the wait and passes on a wake-up it will not use.
// - `operation` names the wait ("Queue.pop"): what the thread is blocked in
//   (Thread.status) while it waits.
// - Returns true when `ready` ended the wait, false when the deadline passed.
// - Time is measured on CLOCK_MONOTONIC.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "kest/fail.h"
#include "kest/signals.h"
#include "kest/threads.h"

namespace kest::kit_wait {

struct deadline {
  enum kind_t { never, now, at } kind;
  timespec when;  // for `at`
};

constexpr double longest_finite_seconds = 1e9;

inline deadline deadline_after(double seconds, const char* operation) {
  if (std::isnan(seconds) || seconds < 0) {
    char message[160];
    snprintf(message, sizeof message, "%s: the seconds to wait must be zero or more (not NaN)", operation);
    kest_invalid_argument(message);
  }
  if (seconds > longest_finite_seconds) return {deadline::never, {}};
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  if (seconds == 0) return {deadline::now, t};
  const double whole = std::floor(seconds);
  t.tv_sec += (time_t)whole;
  t.tv_nsec += (long)((seconds - whole) * 1e9);
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return {deadline::at, t};
}

template <class Ready, class Abandon>
bool wait_until(const char* operation, pthread_mutex_t* guard, pthread_cond_t* cond, const deadline& d,
                Ready&& ready, Abandon&& abandon, bool interruptible = true) {
  (void)interruptible;
  // Shown as what the thread is blocked in; dropped when it takes the
  // runtime back (or below, when the wait never began).
  kest_thread_set_wait_label(operation);
  try {
    kest_enter_blocking_section();
  } catch (...) {
    kest_thread_set_wait_label(nullptr);
    pthread_mutex_lock(guard);
    abandon();
    pthread_mutex_unlock(guard);
    throw;
  }
  // No cancellation point: a thread cancelled in the wait would unwind
  // holding `guard` (the wait takes it back first), and every other user of
  // the object would wait for it for ever. The request stays pending for
  // the thread's own next cancellation point.
  int cancel_state;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  pthread_mutex_lock(guard);
  bool done;
  for (;;) {
    if ((done = ready())) break;
    if (d.kind == deadline::never) {
      pthread_cond_wait(cond, guard);
      continue;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > d.when.tv_sec || (now.tv_sec == d.when.tv_sec && now.tv_nsec >= d.when.tv_nsec)) {
      abandon();
      break;
    }
    pthread_cond_clockwait(cond, guard, CLOCK_MONOTONIC, &d.when);
  }
  pthread_mutex_unlock(guard);
  pthread_setcancelstate(cancel_state, nullptr);
  kest_leave_blocking_section();
  return done;
}

}  // namespace kest::kit_wait

namespace kest {
namespace waits = kit_wait;
}
