// Deferred signals: a holder that makes a wait ready while it keeps the
// runtime wakes the waiter once the runtime is there for it.
//
// Why. A waiter of kest_thread_wait takes the runtime back as soon as its
// condition variable wakes it. Woken while the signaller still holds the
// runtime, it finds the master lock held and sleeps again on it: two
// switches where one does (a queue's round trip between two threads costs
// three instead of two).
//
// Rule. The holder's deferred signals live in its domain's table entry,
// guarded by the master lock, and are sent, oldest first:
// - before the holder gives the master lock up (thread_lock_release: every
//   blocking section, wait and thread end), so that the woken thread finds
//   the lock free or about to be;
// - at every yield, explicit or for a tick request, even with nobody
//   waiting, so that a holder that never gives the runtime up keeps a woken
//   thread waiting for one switch interval at most (it then asks for the
//   runtime after its patience, st_pthreads.cpp);
// - by every collection, as it scans the domain's roots (its holder is then
//   the collector, or stopped for it): a collection may free the block that
//   holds a deferred condition variable (its waiter gone, by a timeout or an
//   interrupt), and it sends the signal before it finalizes anything.
// A signal is deferred only while one domain runs: its waiters are then the
// domain's own threads, which cannot run before the holder gives the
// runtime up anyway. With another domain running, a waiter there must not
// wait for this domain's holder, so the signal goes at once. A domain that
// starts after a signal was deferred cannot have a thread waiting for it:
// what the signal announces (an item, a place) is there to take without a
// wait, since only a woken waiter claims it.
#include "st_stubs.h"

void send_deferred_signals(kest_thread_table& entry) {
  const uint32_t n = entry.deferred_count;
  entry.deferred_count = 0;
  // Not examined, as an undeferred signal after its guard is let go: a
  // default condition variable fails only when corrupted.
  for (uint32_t i = 0; i < n; i++) pthread_cond_signal(entry.deferred_signals[i]);
}

int kest_thread_defer_signal(pthread_cond_t* cond) {
  check_primitive_caller("kest_thread_defer_signal");
  kest_thread_table& entry = caller_entry();
  if (kest_num_domains_running.load(std::memory_order_acquire) != 1 ||
      entry.deferred_count == KEST_THREAD_DEFERRED_SIGNALS_MAX)
    return pthread_cond_signal(cond);
  entry.deferred_signals[entry.deferred_count++] = cond;
  return 0;
}
