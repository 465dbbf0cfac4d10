// The POSIX layer: master lock, termination statuses' latches (st_event),
// threads and keys.
//
// Master lock protocol.
//
// Terms. "The master lock" is the lock defined here, one per domain: the
// record st_masterlock, kept in the thread table as `thread_lock` and named
// `caller_master_lock` by the lock annotations. Holding it is what "holding
// the domain's runtime" means: a system thread runs the domain's language
// code, or touches its runtime state, only while it holds the master lock.
// "Its mutex" is the record's field `lock`, which guards the master lock's
// own fields and waits; it is held only for a few steps at a time.
//
// Fields.
// - `busy` (guarded by its mutex): some thread holds the master lock. In
//   checking builds `holder` names that thread, set and cleared with `busy`
//   (masterlock_test.cpp: the checks tell the holder from a thread that
//   holds only the domain lock).
// - `waiters`: the threads inside a wait on `is_free`. It changes only under
//   its mutex (sequentially consistent RMWs), so reads made under the mutex
//   are exact: release uses the count to decide whether the bt thread must
//   start servicing the domain, and whether to signal. It is also read
//   without the mutex (acquire) by the yield fast path, where a stale count
//   only decides whether trying to hand over is worth it.
// - `is_free`: a thread that finds `busy` set counts itself in `waiters` and
//   waits here; every release that counted a waiter, and every hand-over,
//   signals it once. A woken waiter re-checks `busy`, so a thread that slips
//   in between the signal and the wake-up only delays it.
// - `init`: written only by st_masterlock_init, and cleared by the fork
//   child's rebuild just before it calls st_masterlock_init again; both run
//   in a thread that holds the domain lock while nobody else can use the
//   master lock (domain set-up, fork child). The master lock is never
//   destroyed: a reused domain slot and a fork child keep using the same
//   record, and a signal of `is_free` made just after its mutex is unlocked
//   never meets a destroyed condition variable.
//
// Invariant. The holder of the master lock also holds the host's domain
// lock: acquire takes the domain lock after it sets `busy`, and release
// clears `busy` and then gives the domain lock up, both under its mutex. So
// whoever sees `busy` clear under its mutex finds the domain lock free, or
// held only for a moment by the bt thread. Around the master lock's life the
// host moves the domain lock alone: it takes it before the master lock is
// set up (runtime start, domain start, fork child, where the set-up then
// makes the lock held by that same thread), and gives it up after the
// domain's stop hook, which leaves the master lock marked held for good.
//
// Lock order: its mutex, then the domain lock. While the master lock lives,
// a thread takes or gives up the domain lock only under its mutex; the bt
// thread takes the domain lock alone and never takes the mutex.
// ThreadSanitizer still reports an inversion: the holder takes its mutex (to
// release or yield) while it holds the domain lock. It cannot deadlock: a
// thread goes for the domain lock under the mutex only after it saw `busy`
// clear, and the holder clears `busy` and gives the domain lock up within
// one critical section of the mutex, so the acquirer never waits for a
// holder that waits for the mutex. The test programs suppress exactly this
// report (deadlock:st_masterlock_release, deadlock:st_thread_yield) and
// point here.
//
// The bt thread is told that nobody holds the master lock only by a release
// that leaves no waiter, and only when it is not in that mode already; it is
// told that a thread takes the master lock back by an acquire that finds it
// in that mode. A hand-over tells it nothing: a waiter takes the master lock
// over at once (wrap_test.cpp, BtThreadIsToldOnlyWhenItsModeChanges).
#include "st_pthreads.h"

#include <errno.h>
#include <string.h>

#include <new>

#include "kest/domain.h"
#include "kest/fail.h"
#include "kest/memory.h"
#include "kest/list.h"
#include "kest/thread_cancellation.h"
#include "st_posix.h"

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
    KEST_NO_LOCK_ANALYSIS("set-up: nobody else can use the master lock yet, so `busy` is written without its mutex") {
  if (!m->init) {
    int rc = st_mutex_cond_init(&m->lock, &m->is_free);
    if (rc != 0) return rc;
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
  kest_thread_cancellation_off no_cancellation;
  while (m->busy) {
    m->waiters.fetch_add(1, std::memory_order_seq_cst);
    st_masterlock_wait(m, "st_masterlock_acquire");
    m->waiters.fetch_sub(1, std::memory_order_seq_cst);
  }
}

// The hand-over: the yielder clears `busy`, counts itself as a waiter,
// signals one waiter, gives the domain lock up and waits at least once. Its
// own signal goes out before its wait begins, so it reaches a thread that was
// already waiting; the yielder comes back when a later release signals and
// `busy` is clear (masterlock_test.cpp,
// YieldHandsTheLockToTheWaiterAndWaitsForItsRelease).
bool st_thread_yield(st_masterlock* m, void (*on_parked)(void*), void* arg) {
  st_masterlock_check_mine(m, "st_thread_yield");
  st_masterlock_lock_mutex(m, "st_thread_yield");
  // Exact under the mutex: the waiter the fast path saw may be gone by now.
  if (st_masterlock_waiters(m) == 0) {
    st_masterlock_unlock_mutex(m, "st_thread_yield");
    return false;
  }
  st_masterlock_mark_free(m);
  m->waiters.fetch_add(1, std::memory_order_seq_cst);
  st_masterlock_signal(m, "st_thread_yield");
  kest_release_domain_lock();
  // Still under the mutex, so nobody has taken the master lock yet: whatever
  // on_parked reports comes before the next holder's RESUMED. Dropping the
  // mutex here would let the signalled thread's release signal before this
  // wait began.
  if (on_parked != nullptr) on_parked(arg);
  // Wait at least once: the signal above cannot end this wait, it went to a
  // thread that was already waiting. A spurious wake-up with `busy` clear
  // makes this thread keep the lock; the waiter then waits on.
  {
    kest_thread_cancellation_off no_cancellation;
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

// ---- termination statuses ----------------------------------------------

namespace {
// The statuses' own mutexes, as the lock analysis sees them. Their results are
// returned: the callers turn them into Thread.join errors, or end the process.
int event_lock(st_event e) KEST_TRY_ACQUIRE(0, e->lock) KEST_NO_LOCK_ANALYSIS("the primitive") {
  return pthread_mutex_lock(&e->lock);
}
int event_unlock(st_event e) KEST_RELEASE(e->lock) KEST_NO_LOCK_ANALYSIS("the primitive") {
  return pthread_mutex_unlock(&e->lock);
}

// The list of live statuses. Its lock is taken to link and unlink (by the
// master lock's holder making a status, and by the collector finalizing
// one) and by the signal watcher's walk of the live cells
// (st_events_visit_cells), which takes each cell's lock under it: the list's
// lock, then a cell's lock (the lock-order table of docs/design.md). Nobody
// holds it for longer than that, so a thread that forks while holding the
// master lock of the only running domain finds it free; the fork child
// re-makes it anyway. A default
// mutex, never destroyed: its lock and unlock cannot fail, so their results
// are not examined.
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
  kest_list_push(live_events, e);
  unlock_events();
}

void unlink_event(st_event e) {
  lock_events();
  kest_list_remove(live_events, e);
  unlock_events();
}
}  // namespace

int st_event_create(st_event* res)
    KEST_NO_LOCK_ANALYSIS("set-up: the event is nobody else's yet, so `status` is written without `lock`") {
  st_event e = (st_event)kest_stat_alloc_noexc(sizeof(st_event_struct));
  if (e == nullptr) return ENOMEM;
  int rc = st_mutex_cond_init(&e->lock, &e->triggered);
  if (rc == 0) {
    rc = st_interrupt_cell_init(&e->interrupts);
    if (rc != 0) st_mutex_cond_destroy(&e->lock, &e->triggered);
  }
  if (rc != 0) {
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
  st_mutex_cond_destroy(&e->lock, &e->triggered);
  st_interrupt_cell_destroy(&e->interrupts);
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

int st_event_wait(st_event e) {
  kest_thread_cancellation_off no_cancellation;
  int rc = event_lock(e);
  if (rc != 0) return rc;
  while (!e->status) {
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
    const int rc = st_mutex_cond_init(&e->lock, &e->triggered);
    if (rc != 0) return rc;
    st_interrupt_cell_reinit(&e->interrupts);
  }
  return 0;
}

void st_events_visit_cells(void (*fn)(void* arg, st_interrupt_cell* c), void* arg) {
  lock_events();
  for (st_event e = live_events; e != nullptr; e = e->next) fn(arg, &e->interrupts);
  unlock_events();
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

int st_tls_newkey(st_tlskey* key, void (*at_thread_end)(void*)) { return pthread_key_create(key, at_thread_end); }

void* st_tls_get(st_tlskey key) { return pthread_getspecific(key); }

void st_tls_set(st_tlskey key, void* value) {
  // Not examined: fails only for an invalid key or out of memory on first
  // use of a key, neither of which the caller could undo.
  pthread_setspecific(key, value);
}
