// The module's waits, for every type of the module that blocks: a deadline
// made from a seconds argument, one call that waits on an object's state
// with that deadline, and the counted wait built on it.
//
// Contract of wait_until (over kest_thread_wait of kest/threads.h):
// - The object keeps its state under its own `guard` (a pthread mutex that
//   is a leaf: held only for short steps, never across a blocking call nor
//   while waiting for a runtime), and signals (or broadcasts) `cond` under
//   `guard` whenever `ready` may have become true.
// - The caller holds the runtime, not `guard`, and keeps rooted the blocks
//   it needs afterwards (the object's own block included: the wait runs
//   outside the runtime, while collections go on).
// - `ready()` runs under `guard`, outside the runtime: true ends the wait,
//   and it may take what was waited for (a unit of a count, an item). It
//   touches no heap value and calls nothing of the runtime. A deliverable
//   interrupt is tested before it, so a wait that an interrupt ends never
//   takes what came after the interrupt.
// - `abandon()` (optional) runs under `guard`, at most once, when the wait
//   ends without `ready`: on a timeout, or before an interrupt or a signal
//   handler's exception is raised. It may run a while after the wait last
//   looked (the waiter takes the runtime back first), so it asks the state
//   again: it undoes what the caller registered for the wait (a waiter
//   count, a queue node) and passes on a wake-up the waiter took but will
//   not use (re-signal `cond` when another waiter could now proceed), so
//   nothing of the wait is left behind, and returns false (or nothing).
//   When the object has served the waiter meanwhile in a way that cannot be
//   undone (a barrier's round that counted it and was released), it returns
//   true: the wait ends as ready, and an interrupt stays queued for the
//   next safepoint.
// - `label` names the wait as the object's operation ("Queue.pop", the
//   same for the timed and polling forms): in errors, and as what the
//   thread is blocked in (Thread.status) while it waits.
// - Returns true when `ready` (or abandon()'s satisfied) ended the wait,
//   false when the deadline passed. A failed call of `guard` or `cond`
//   raises SystemError "<label>: ..." (abandon() is not run: the object is
//   broken). Raises (with the runtime held, `guard` free, abandon() done) a
//   deliverable interrupt of the caller, or what a signal handler raises;
//   a handler that returns normally lets the wait go on. With
//   `interruptible` false neither ends the wait.
// - While it waits the runtime is given up (the domain's other threads run,
//   collections go on through the bt thread), and time is measured on
//   CLOCK_MONOTONIC: setting the wall clock changes no wait.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <type_traits>

#include "kest/fail.h"
#include "kest/threads.h"

namespace kest::waits {

// When a wait gives up: never, at once (a poll), or at a CLOCK_MONOTONIC time.
struct deadline {
  enum kind_t { never, now, at } kind;
  timespec when;  // for `at`
  // What kest_thread_wait takes: null for never.
  const timespec* as_arg() const { return kind == never ? nullptr : &when; }
};

// Seconds beyond which a wait is taken as unbounded: about 31 years, so that
// adding them to the clock cannot overflow a time_t.
constexpr double longest_finite_seconds = 1e9;

// The deadline `seconds` from now. 0 polls, +inf (or anything beyond
// longest_finite_seconds) waits for ever; a negative value or NaN raises
// InvalidArgument "<operation>: ...".
inline deadline deadline_after(double seconds, const char* operation) {
  if (std::isnan(seconds) || seconds < 0) {
    // A fixed buffer: the operation names are short literals of the module.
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

// Waits as the contract above says. Ready and Abandon are callables taking
// nothing; Ready returns bool, Abandon bool (satisfied) or nothing.
template <class Ready, class Abandon>
bool wait_until(const char* label, pthread_mutex_t* guard, pthread_cond_t* cond, const deadline& d, Ready&& ready,
                Abandon&& abandon, bool interruptible = true) {
  struct closure {
    Ready& ready;
    Abandon& abandon;
  } parts{ready, abandon};
  const kest_thread_wait_request request{
      guard,
      cond,
      [](void* arg) -> int { return static_cast<closure*>(arg)->ready() ? 1 : 0; },
      [](void* arg) -> int {
        auto& undo = static_cast<closure*>(arg)->abandon;
        if constexpr (std::is_void_v<decltype(undo())>) {
          undo();
          return 0;
        } else {
          return undo() ? 1 : 0;
        }
      },
      &parts,
      interruptible ? 0 : KEST_THREAD_WAIT_UNINTERRUPTIBLE,
      label,
  };
  const int r = kest_thread_wait(&request, d.as_arg());
  if (r < 0) kest_check_error(-r, label);
  return r != 0;
}

// The same with nothing to undo.
template <class Ready>
bool wait_until(const char* label, pthread_mutex_t* guard, pthread_cond_t* cond, const deadline& d,
                Ready&& ready) {
  return wait_until(label, guard, cond, d, ready, [] {});
}

// The counted wait: for one unit of something taken without the guard, by a
// compare-and-exchange (a mutex's owner word, a semaphore's count).
// `waiters` counts the threads in it, changed under `guard` and read by the
// givers without it: a giver makes a unit available, then reads `waiters`;
// a waiter adds itself to `waiters`, then tries (under `guard`, before it
// sleeps). Both pairs are sequentially consistent, so one side sees the
// other, and a giver that sees a waiter signals `cond` under `guard`: no
// counted waiter sleeps beside a unit. A woken waiter takes its unit as its
// wait ends (`take()`, under `guard`, outside the runtime), so a wake-up is
// never spent by a thread that then finds nothing; one that ends without a
// unit (a timeout, an interrupt, a signal) passes its wake-up on when a unit
// is `available()` for a waiter still counted. true when a unit was taken.
template <class Count, class Take, class Available>
bool wait_counted(const char* label, pthread_mutex_t* guard, pthread_cond_t* cond, std::atomic<Count>& waiters,
                  const deadline& d, Take&& take, Available&& available, bool interruptible = true) {
  // Not examined: a default mutex fails only when corrupted.
  pthread_mutex_lock(guard);
  waiters.fetch_add(1, std::memory_order_seq_cst);
  pthread_mutex_unlock(guard);
  return wait_until(
      label, guard, cond, d,
      [&] {
        if (!take()) return false;
        waiters.fetch_sub(1, std::memory_order_seq_cst);
        return true;
      },
      [&] {
        waiters.fetch_sub(1, std::memory_order_seq_cst);
        if (available() && waiters.load(std::memory_order_seq_cst) != 0) pthread_cond_signal(cond);
      },
      interruptible);
}

}  // namespace kest::waits
