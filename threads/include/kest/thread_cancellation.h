/// @file
/// Cancellation off for a scope, for the waits of the thread library and of
/// the thread module, none of which is a cancellation point. Header-only C++.
#pragma once

#include <pthread.h>

/// Disables cancellation of the calling thread for its lifetime. A thread
/// cancelled inside a wait of the library would unwind holding the wait's
/// mutex (pthread_cond_wait takes it back first) and, for the master lock,
/// still counted as a waiter, so that every other thread waited for it for
/// ever. A request made meanwhile stays pending until the thread reaches a
/// cancellation point of its own (a blocking call in a blocking section).
class kest_thread_cancellation_off {
 public:
  /// Disables cancellation, keeping the state it had.
  kest_thread_cancellation_off() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state_); }
  /// Restores the state it had.
  ~kest_thread_cancellation_off() { pthread_setcancelstate(old_state_, nullptr); }
  kest_thread_cancellation_off(const kest_thread_cancellation_off&) = delete;
  kest_thread_cancellation_off& operator=(const kest_thread_cancellation_off&) = delete;

 private:
  int old_state_;
};
