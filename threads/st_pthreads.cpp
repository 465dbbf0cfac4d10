// The POSIX layer: master lock, termination events, threads and keys.
//
// Master lock protocol. One master lock per domain; a system thread may run
// the domain's language code or touch its runtime state only while it holds
// it.
// - `busy` (guarded by `lock`) is set while some thread holds the master lock.
//   The holder also holds the host's domain lock: acquire takes the domain
//   lock after setting `busy`, release clears `busy` and then gives the domain
//   lock up, both under `lock`. So whoever sees `busy` clear under `lock`
//   finds the domain lock free, or held only for a moment by the bt thread.
// - Lock order: `lock`, then the domain lock. The domain lock is taken and
//   given up only while `lock` is held; the one exception is a fork child,
//   where the fork hook takes the domain lock before it rebuilds this lock.
//   ThreadSanitizer still reports an inversion: the holder takes `lock` (to
//   release or yield) while it holds the domain lock. It cannot deadlock: a
//   thread goes for the domain lock under `lock` only after it saw `busy`
//   clear, and the holder clears `busy` and gives the domain lock up within
//   one critical section of `lock`, so the acquirer never waits for a holder
//   that waits for `lock`. The bt thread, the domain lock's only other user,
//   never takes `lock`. The test programs suppress exactly this report
//   (deadlock:st_masterlock_release, deadlock:st_thread_yield) and point here.
// - Waiting: a thread that finds `busy` set counts itself in `waiters` and
//   waits on `is_free`; every release that counted a waiter signals
//   `is_free` once. A woken waiter re-checks `busy`, so a thread that slips
//   in between the signal and the wake-up only delays it.
// - `waiters` changes only under `lock` (sequentially consistent RMWs), so
//   reads made under `lock` are exact: release uses its count to decide
//   whether the bt thread must start servicing the domain. It is also read
//   without `lock` (acquire) by the yield fast path, where a stale count only
//   decides whether trying to hand over is worth it.
// - Hand-over (st_thread_yield): the yielder clears `busy`, counts itself as
//   a waiter, signals one waiter, gives up the domain lock and waits at least
//   once. Its own signal went out before its wait began, so it reaches a
//   thread that was already waiting; the yielder comes back when a later
//   release signals and `busy` is clear. The bt thread is not told: some
//   thread takes the runtime over at once.
// - Events: a yield that hands over reports the yielder's TICK, SUSPENDED
//   and READY from inside the hand-over (on_parked), after `busy` is clear
//   and the domain lock given up but with `lock` still held, so that no
//   waiter can take over before the report: the hooks run under `lock` (the
//   event hooks' table lock is never taken there, nor is `lock` taken under
//   it). Acquire and release report nothing themselves: their callers read
//   the time before a release and after an acquire.
// - The bt thread is told that nobody holds the runtime only by a release
//   that leaves no waiter, and only when it is not in that mode already; it
//   is told that a thread takes the runtime back by an acquire that finds it
//   in that mode.
// - Departures from the literal steps (same fields, same invariants, same
//   messages to the bt thread, same hand-over):
//   1. Release signals `is_free` just after unlocking `lock`, not just
//      before: the woken waiter then does not block at once on `lock` still
//      held by the releaser. The signal may reach a thread that began waiting
//      after the unlock; like any woken waiter it re-checks `busy`, and a
//      yielder woken so before its waiter took over keeps the lock (the
//      spurious wake-up the hand-over already allows). Signalling outside
//      `lock` is safe because the lock is never destroyed (below).
//   2. Release signals only when it counted a waiter: read under `lock` the
//      count is exact, so with none nobody is inside the wait.
//   3. Acquire and release are inline (st_pthreads.h), so the blocking-section
//      hooks make no calls inside the library.
// - `init` is written by st_masterlock_init, and cleared by the fork hook just
//   before it calls st_masterlock_init again; both run in a thread that holds
//   the domain lock while nobody else can use the lock (domain set-up, fork
//   child). The lock is never destroyed: a reused domain slot and a fork child
//   keep using the same record.
// - Fork child. Only the forking thread exists there, and every mutex and
//   condition variable is a copy that may be held by, or count as waiters,
//   threads that do not exist. Such a copy is never used nor destroyed in the
//   child (destroying a condition variable waits for its waiters, and those
//   never come): the fork hook re-makes in place this lock and every live
//   termination event (the list below; statuses are kept), and the thread
//   module re-makes its mutexes and condition variables from its own at-fork
//   handler. A join in the child of a thread that did not survive the fork
//   waits for ever: that thread's status is never triggered.
#include "st_pthreads.h"

#include <errno.h>
#include <string.h>

#include <new>

#include "kest/domain.h"
#include "kest/fail.h"
#include "kest/memory.h"

namespace {
// The library's own waits are no cancellation points: a thread cancelled in
// one would unwind holding the lock's mutex (pthread_cond_wait takes it back
// first) and still counted as a waiter, and every other thread would wait for
// it for ever. A cancellation request stays pending until the thread reaches
// a cancellation point of its own (a blocking call in a blocking section).
struct cancellation_deferred {
  int old_state;
  cancellation_deferred() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state); }
  ~cancellation_deferred() { pthread_setcancelstate(old_state, nullptr); }
  cancellation_deferred(const cancellation_deferred&) = delete;
  cancellation_deferred& operator=(const cancellation_deferred&) = delete;
};
}  // namespace

// ---- master lock ---------------------------------------------------------

void st_masterlock_failed(const char* operation, const char* call, int rc) {
  char buffer[256];
  kest_fatal_error("%s: %s failed on the master lock: %s", operation, call,
                   kest_strerror(rc, buffer, sizeof buffer));
}

void st_masterlock_check_mine(st_masterlock* m, const char* who) {
  if (st_checking && !st_masterlock_is_mine(m))
    kest_fatal_error("%s: called without its domain's master lock", who);
}

int st_masterlock_init(st_masterlock* m)
    KEST_NO_LOCK_ANALYSIS("set-up: nobody else can use the lock yet, so `busy` is written without `lock`") {
  if (!m->init) {
    int rc = pthread_mutex_init(&m->lock, nullptr);
    if (rc != 0) return rc;
    rc = pthread_cond_init(&m->is_free, nullptr);
    if (rc != 0) {
      pthread_mutex_destroy(&m->lock);
      return rc;
    }
    m->init = true;
  }
  st_masterlock_mark_held(m);
  // Nobody else can use the lock yet. Threads that use it later are ordered
  // after this set-up by how they come to it (they are started afterwards, or
  // read threads_initialized, seq_cst), not by this store: release only
  // matches the acquire loads of the count.
  m->waiters.store(0, std::memory_order_release);
  return 0;
}

void st_masterlock_wait_free_locked(st_masterlock* m) {
  cancellation_deferred deferred;
  while (m->busy) {
    m->waiters.fetch_add(1, std::memory_order_seq_cst);
    st_masterlock_wait(m, "st_masterlock_acquire");
    m->waiters.fetch_sub(1, std::memory_order_seq_cst);
  }
}

bool st_thread_yield(st_masterlock* m, void (*on_parked)(void*), void* arg) {
  st_masterlock_check_mine(m, "st_thread_yield");
  st_masterlock_lock_mutex(m, "st_thread_yield");
  // Exact under `lock`: the waiter the fast path saw may be gone by now.
  if (st_masterlock_waiters(m) == 0) {
    st_masterlock_unlock_mutex(m, "st_thread_yield");
    return false;
  }
  st_masterlock_mark_free(m);
  m->waiters.fetch_add(1, std::memory_order_seq_cst);
  st_masterlock_signal(m, "st_thread_yield");
  // No bt message: a waiter takes the runtime over at once.
  kest_release_domain_lock();
  // Still under `lock`, so nobody has taken the runtime yet: whatever this
  // reports comes before the next holder's RESUMED. Dropping `lock` here
  // would let the signalled thread's release signal before this wait began.
  if (on_parked != nullptr) on_parked(arg);
  // Wait at least once: the signal above cannot end this wait, it went to a
  // thread that was already waiting. A spurious wake-up with `busy` clear
  // makes this thread keep the lock; the waiter then waits on.
  {
    cancellation_deferred deferred;
    do {
      st_masterlock_wait(m, "st_thread_yield");
    } while (m->busy);
  }
  st_masterlock_mark_held(m);
  m->waiters.fetch_sub(1, std::memory_order_seq_cst);
  kest_acquire_domain_lock();
  st_masterlock_unlock_mutex(m, "st_thread_yield");
  return true;
}

// ---- termination events --------------------------------------------------

namespace {
// The events' own mutexes, as the lock analysis sees them. Their results are
// returned: the callers turn them into Thread.join errors, or end the process.
int event_lock(st_event e) KEST_TRY_ACQUIRE(0, e->lock) KEST_NO_LOCK_ANALYSIS("the primitive") {
  return pthread_mutex_lock(&e->lock);
}
int event_unlock(st_event e) KEST_RELEASE(e->lock) KEST_NO_LOCK_ANALYSIS("the primitive") {
  return pthread_mutex_unlock(&e->lock);
}

// The list of live events. A leaf lock, taken only to link and unlink: by a
// runtime holder making a status, and by the collector finalizing one. So a
// thread that forks while holding the only running domain's runtime finds it
// free; the fork child re-makes it anyway. A default mutex, never destroyed:
// its lock and unlock cannot fail, so their results are not examined.
st_mutex events_lock = PTHREAD_MUTEX_INITIALIZER;
st_event live_events KEST_GUARDED_BY(events_lock) = nullptr;

void lock_events(void) KEST_ACQUIRE(events_lock) KEST_NO_LOCK_ANALYSIS("the primitive") {
  pthread_mutex_lock(&events_lock);
}
void unlock_events(void) KEST_RELEASE(events_lock) KEST_NO_LOCK_ANALYSIS("the primitive") {
  pthread_mutex_unlock(&events_lock);
}

void link_event(st_event e) {
  lock_events();
  e->prev = nullptr;
  e->next = live_events;
  if (live_events != nullptr) live_events->prev = e;
  live_events = e;
  unlock_events();
}

void unlink_event(st_event e) {
  lock_events();
  if (e->prev != nullptr) e->prev->next = e->next;
  else live_events = e->next;
  if (e->next != nullptr) e->next->prev = e->prev;
  unlock_events();
}
}  // namespace

int st_event_create(st_event* res)
    KEST_NO_LOCK_ANALYSIS("set-up: the event is nobody else's yet, so `status` is written without `lock`") {
  st_event e = (st_event)kest_stat_alloc_noexc(sizeof(st_event_struct));
  if (e == nullptr) return ENOMEM;
  int rc = pthread_mutex_init(&e->lock, nullptr);
  if (rc != 0) {
    kest_stat_free(e);
    return rc;
  }
  rc = pthread_cond_init(&e->triggered, nullptr);
  if (rc != 0) {
    pthread_mutex_destroy(&e->lock);
    kest_stat_free(e);
    return rc;
  }
  e->status = false;
  e->name = nullptr;
  new (&e->stats) kest_thread_stats_cell();
  new (&e->state) kest_thread_state_cell();
  link_event(e);
  *res = e;
  return 0;
}

void st_event_destroy(st_event e) KEST_NO_LOCK_ANALYSIS("the last user: nobody else can reach the event") {
  unlink_event(e);
  kest_stat_free(e->name);
  pthread_mutex_destroy(&e->lock);
  pthread_cond_destroy(&e->triggered);
  kest_stat_free(e);
}

int st_event_trigger(st_event e) {
  int rc = event_lock(e);
  if (rc != 0) return rc;
  e->status = true;
  rc = event_unlock(e);
  if (rc != 0) return rc;
  // After the unlock: woken waiters do not then block on `lock` at once.
  return pthread_cond_broadcast(&e->triggered);
}

int st_event_wait(st_event e) { return st_event_wait_unless(e, nullptr); }

int st_event_wait_unless(st_event e, const std::atomic<bool>* give_up) {
  cancellation_deferred deferred;
  int rc = event_lock(e);
  if (rc != 0) return rc;
  while (!e->status) {
    // Acquire, under `lock`: whoever sets the flag then takes `lock` to wake
    // the waiters, so a waiter that read it clear is woken after the store.
    if (give_up != nullptr && give_up->load(std::memory_order_acquire)) {
      event_unlock(e);
      return EDEADLK;
    }
    rc = pthread_cond_wait(&e->triggered, &e->lock);
    if (rc != 0) {
      // A wait fails before it gives the mutex up: returning with it held
      // would leave the thread's own exit, which must take it to trigger the
      // status, and every later joiner waiting for ever.
      event_unlock(e);
      return rc;
    }
  }
  return event_unlock(e);
}

void st_event_wake_waiters(st_event e) {
  // Not examined: as for a trigger, a failure leaves nobody to tell.
  pthread_mutex_lock(&e->lock);
  pthread_cond_broadcast(&e->triggered);
  pthread_mutex_unlock(&e->lock);
}

int st_event_set_name(st_event e, const char* name) {
  const size_t len = strlen(name);
  char* copy = (char*)kest_stat_alloc_noexc(len + 1);
  if (copy == nullptr) return ENOMEM;
  memcpy(copy, name, len + 1);
  int rc = event_lock(e);
  if (rc != 0) {
    kest_stat_free(copy);
    return rc;
  }
  char* old = e->name;
  e->name = copy;
  rc = event_unlock(e);
  kest_stat_free(old);
  return rc;
}

std::string st_event_name(st_event e) {
  // A lock that fails reads as no name: the caller has nobody to tell.
  if (event_lock(e) != 0) return "";
  std::string copy;
  try {
    if (e->name != nullptr) copy = e->name;
  } catch (...) {  // out of memory: the lock must not stay held
    event_unlock(e);
    throw;
  }
  event_unlock(e);
  return copy;
}

int st_events_reinit_after_fork(void)
    KEST_NO_LOCK_ANALYSIS("fork child: one thread exists, and the list's lock is the one being re-made") {
  // Not examined: a default mutex is made without allocating and cannot fail.
  pthread_mutex_init(&events_lock, nullptr);
  for (st_event e = live_events; e != nullptr; e = e->next) {
    // The copies are not destroyed: their waiter counts name threads of the
    // parent, and destroying a condition variable waits for its waiters.
    int rc = pthread_mutex_init(&e->lock, nullptr);
    if (rc == 0) rc = pthread_cond_init(&e->triggered, nullptr);
    if (rc != 0) return rc;
  }
  return 0;
}

// ---- system threads and keys ---------------------------------------------

int st_thread_create(st_thread_id* res, void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  if (res == nullptr) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thr{};
  rc = pthread_create(&thr, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (res != nullptr) *res = thr;
  return rc;
}

void st_thread_join(st_thread_id thr) {
  // Not examined: only the tick thread is joined, by its one owner, and a
  // failure leaves nothing to undo.
  pthread_join(thr, nullptr);
}

int st_tls_newkey(st_tlskey* key) { return pthread_key_create(key, nullptr); }

void* st_tls_get(st_tlskey key) { return pthread_getspecific(key); }

void st_tls_set(st_tlskey key, void* value) {
  // Not examined: fails only for an invalid key or out of memory on first
  // use of a key, neither of which the caller could undo.
  pthread_setspecific(key, value);
}
