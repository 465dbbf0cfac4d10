/// @file
/// Cancellation off for a scope, for the steps of the host, the thread
/// library and the thread module that must not be left half-done by a
/// cancellation: their waits, and the host's channel writes. Header-only C++.
#pragma once

#include <pthread.h>

/// Disables cancellation of the calling thread for its lifetime. A thread
/// cancelled inside such a step would unwind holding the step's mutex
/// (pthread_cond_wait takes it back first; a write holds the channel's) and,
/// for the master lock, still counted as a waiter, so that every other thread
/// waited for it for ever. A request made meanwhile stays pending until the
/// thread reaches a cancellation point of its own after the scope.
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
