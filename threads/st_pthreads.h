// The POSIX layer of the thread library: the master lock, the latch of a
// termination status (st_event), system-thread creation and join,
// thread-specific-data keys.
//
// Every function that can fail returns 0 or a POSIX error number and never
// raises; the callers in st_stubs decide what a failure means.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "kest/domain.h"
#include "kest/lock_annotations.h"
#include "kest/threads.h"
#include "st_interrupts.h"
#include "st_thread_state.h"
#include "st_thread_stats.h"

typedef pthread_t st_thread_id;

// The POSIX mutex as the lock annotations see it.
typedef pthread_mutex_t KEST_CAPABILITY("mutex") st_mutex;

// The master lock of the caller's domain, as the lock annotations name it (a
// role, never defined): held from st_masterlock_acquire (or a successful
// st_masterlock_init) to st_masterlock_release, by the thread that set `busy`.
// Its holder also holds the domain lock, so functions that need the master
// lock say KEST_REQUIRES(caller_master_lock, kest_domain_lock). Every `m`
// passed below is the caller's domain's master lock.
extern kest_lock_role caller_master_lock;

// ---- master lock (protocol at the top of st_pthreads.cpp) ----------------
// Checking builds (no NDEBUG: Debug, and the sanitizer builds, which are
// Debug) record the master lock's holder, and the run-time checks of who may
// call test that record.
#ifndef NDEBUG
constexpr bool st_checking = true;
#else
constexpr bool st_checking = false;
#endif

// The calling system thread's token: unique among live threads, never 0 (the
// address of a thread-local of its own).
inline uintptr_t st_self_token() {
  static thread_local char tag;
  return (uintptr_t)&tag;
}

// The values of the lock word `busy`.
enum : uint32_t {
  ST_LOCK_FREE = 0,
  ST_LOCK_HELD = 1,    // some thread holds the master lock (or it is granted to an asker)
  ST_LOCK_PARKED = 2,  // beside HELD: a thread waits under its mutex, so the release goes there
};

// A thread that waits on a condition variable of its own under the master
// lock's mutex (an asker, or a yielder waiting for a starting thread); it
// lives on that thread's stack for the wait (st_pthreads.cpp).
struct st_lock_wait_node;

struct st_masterlock {
  bool init;                        // `lock` and `is_free` exist; written only by init paths
  st_mutex lock;                    // its mutex: guards the slow path's fields and waits
  // The lock word: non-zero while some thread holds the master lock. The
  // fast paths take it FREE -> HELD and give it back HELD -> FREE with one
  // compare-and-exchange each; PARKED sends the release to its mutex.
  std::atomic<uint32_t> busy;
  std::atomic<uintptr_t> waiters;   // threads inside a wait; changed under its mutex
  pthread_cond_t is_free;           // where waiters sleep; one signalled at a time
  // Guarded by its mutex: the threads asleep on `is_free`; whether one of
  // them was signalled and has not run since; the threads owed the next
  // hand-overs, first come first served (askers, and yielders that gave the
  // runtime to an asker); the first asker among them, the only queued thread
  // that waits with a deadline (null while none asks); a yielder waiting for
  // starters.
  uint32_t sleepers KEST_GUARDED_BY(lock);
  uint32_t resting KEST_GUARDED_BY(lock);  // of the sleepers, those that yielded
  bool woken KEST_GUARDED_BY(lock);
  uint32_t wakes KEST_GUARDED_BY(lock);  // wake-ups sent (setting `woken`), wrapping
  st_lock_wait_node* askers KEST_GUARDED_BY(lock);
  st_lock_wait_node* askers_tail KEST_GUARDED_BY(lock);
  st_lock_wait_node* first_asker KEST_GUARDED_BY(lock);
  st_lock_wait_node* starter_watch KEST_GUARDED_BY(lock);
  // Since when (CLOCK_MONOTONIC ns) the current holder keeps a waiter out.
  uint64_t contended_since KEST_GUARDED_BY(lock);
  // The word is granted to a queued thread that has not run since: it is
  // set, but nobody runs language code with it yet.
  bool granted KEST_GUARDED_BY(lock);
  // Threads made for this domain that have not yet come to their first
  // acquire: counted up by their creator, down under its mutex by each.
  std::atomic<uint32_t> starting;
  // The spin's bound, in pauses, learnt from what spinning earns (relaxed:
  // a lone heuristic that publishes nothing).
  std::atomic<int32_t> spin_limit;
  // Checking builds: the holder's st_self_token while it holds the master
  // lock, else 0. Only the holder writes its own token there, so a thread
  // that reads its own token holds the master lock, and any other value
  // (however stale) says it does not: relaxed suffices.
  std::atomic<uintptr_t> holder;
};

// 0, and the caller holds the master lock; or the error number of the failed
// creation, and the record is as before. Makes the mutex and condition
// variable unless `init` says they exist. Takes no domain lock and tells the
// bt thread nothing: callers already hold the domain lock.
int st_masterlock_init(st_masterlock* m) KEST_TRY_ACQUIRE(0, caller_master_lock);
// The current waiter count, with or without its mutex held. Inline: the yield
// fast path is this one load. Acquire pairs with the seq_cst RMWs of waiters
// entering and leaving.
inline uintptr_t st_masterlock_waiters(st_masterlock* m) { return m->waiters.load(std::memory_order_acquire); }
// Hands the master lock to a waiting thread, if any, and takes it back later;
// returns whether it did. `on_parked`, when not null, runs once with `arg`
// after the domain lock is given up and before any other thread can take the
// master lock, holding only its mutex: the yielder's TICK, SUSPENDED and
// READY are reported there, in order before the next holder's RESUMED. The
// event hooks then run under its mutex; the hooks' table lock is never taken
// there, nor is the mutex taken under that lock.
bool st_thread_yield(st_masterlock* m, void (*on_parked)(void*) = nullptr, void* arg = nullptr)
    KEST_REQUIRES(caller_master_lock, kest_domain_lock);

// Thread start: the creator (holding the master lock) counts a thread in
// before it starts it, and out again if the start failed; the new thread's
// first acquire is st_masterlock_acquire_first, which counts it out. A yield
// waits for every thread so counted to be waiting (st_masterlock_await_starters).
// Sequentially consistent, as `waiters` is: a starter counts in there
// before it counts out here, and the yield reads both.
inline void st_masterlock_expect_starter(st_masterlock* m) { m->starting.fetch_add(1, std::memory_order_seq_cst); }
inline void st_masterlock_starter_failed(st_masterlock* m) { m->starting.fetch_sub(1, std::memory_order_seq_cst); }
inline uint32_t st_masterlock_starting(st_masterlock* m) { return m->starting.load(std::memory_order_seq_cst); }
// The holder: returns once no thread of the domain is starting any more (each
// is waiting for the master lock, or has taken it and given it back).
void st_masterlock_await_starters(st_masterlock* m) KEST_REQUIRES(caller_master_lock, kest_domain_lock);

// The bt-thread and domain-lock steps of acquire and release, over the
// host's bt-thread mode and domain lock (they read no thread table); they
// live in st_stubs.cpp.
void st_bt_lock_acquire(void) KEST_ACQUIRE(kest_domain_lock);
void st_bt_lock_release(bool other_threads_waiting) KEST_RELEASE(kest_domain_lock);
// An asker's steps on the domain's tick request (st_tick.cpp): post it to
// the holder as the tick does, and take back what is still posted once the
// master lock is the asker's.
void st_switch_request_post(void);
void st_switch_request_withdraw(void);

// How long a thread back from a blocking section waits for a held master lock
// before it asks the holder to switch, in nanoseconds (kest/threads.h).
extern std::atomic<uint64_t> st_switch_patience_ns;

// A failed call of the master lock's own mutex or condition variable. Its
// state can no longer be trusted, and going on could let two threads hold it
// at once or leave one waiting for ever, so the process ends with a message
// naming `operation` and `call`.
[[noreturn, gnu::cold]] void st_masterlock_failed(const char* operation, const char* call, int rc);

// The master lock's mutex and condition variable, each call checked.
inline void st_masterlock_lock_mutex(st_masterlock* m, const char* operation) KEST_ACQUIRE(m->lock)
    KEST_NO_LOCK_ANALYSIS("the primitive") {
  int rc = pthread_mutex_lock(&m->lock);
  if (__builtin_expect(rc != 0, 0)) st_masterlock_failed(operation, "pthread_mutex_lock", rc);
}
inline void st_masterlock_unlock_mutex(st_masterlock* m, const char* operation) KEST_RELEASE(m->lock)
    KEST_NO_LOCK_ANALYSIS("the primitive") {
  int rc = pthread_mutex_unlock(&m->lock);
  if (__builtin_expect(rc != 0, 0)) st_masterlock_failed(operation, "pthread_mutex_unlock", rc);
}
inline void st_masterlock_signal(st_masterlock* m, const char* operation) {
  int rc = pthread_cond_signal(&m->is_free);
  if (__builtin_expect(rc != 0, 0)) st_masterlock_failed(operation, "pthread_cond_signal", rc);
}
// The word says who holds the master lock; these tell the analysis so, and
// keep checking builds' record of the holder.
inline void st_masterlock_now_mine(st_masterlock* m) KEST_ACQUIRE(caller_master_lock)
    KEST_NO_LOCK_ANALYSIS("marks a word-based lock as taken") {
  if (st_checking) m->holder.store(st_self_token(), std::memory_order_relaxed);
}
inline void st_masterlock_no_longer_mine(st_masterlock* m) KEST_RELEASE(caller_master_lock)
    KEST_NO_LOCK_ANALYSIS("marks a word-based lock as given up") {
  if (st_checking) m->holder.store(0, std::memory_order_relaxed);
}

// Under its mutex: whether a thread holds the master lock and has taken it
// up, rather than the word being granted to a queued thread still on its way
// (the overrun watchdog's reading: a grant in flight is nobody's hold).
inline bool st_masterlock_held_by_a_running_thread(st_masterlock* m) KEST_REQUIRES(m->lock) {
  return m->busy.load(std::memory_order_relaxed) != ST_LOCK_FREE && !m->granted;
}

// Checking builds: whether the calling thread holds `m` (any thread, with or
// without its mutex). Release builds record no holder: never call it there.
inline bool st_masterlock_is_mine(st_masterlock* m) {
  return m->holder.load(std::memory_order_relaxed) == st_self_token();
}
// Checking builds: ends the process, naming `who`, unless the caller holds
// `m`. Nothing in release builds.
void st_masterlock_check_mine(st_masterlock* m, const char* who);

// The slow paths (st_pthreads.cpp). The acquire's returns once the word is
// the caller's (its mutex not held, the domain lock not yet taken). The
// release's runs with the word still the caller's: the first gives the
// domain lock up under its mutex, the second comes after the fast path gave
// it up and found a waiter arrived meanwhile.
void st_masterlock_acquire_contended(st_masterlock* m, bool first);
void st_masterlock_release_contended(st_masterlock* m) KEST_RELEASE(kest_domain_lock);
void st_masterlock_release_late(st_masterlock* m);

// Acquire and release are inline: every blocking section runs both, and
// uncontended each is one compare-and-exchange on the word beside the
// domain lock. Neither reports an event: their callers read the time before
// a release and after an acquire.
inline void st_masterlock_acquire(st_masterlock* m) KEST_ACQUIRE(caller_master_lock, kest_domain_lock) {
  uint32_t expected = ST_LOCK_FREE;
  // Acquire: pairs with the release that gave the word back.
  if (__builtin_expect(!m->busy.compare_exchange_strong(expected, ST_LOCK_HELD, std::memory_order_acquire,
                                                        std::memory_order_relaxed),
                       0))
    st_masterlock_acquire_contended(m, false);
  st_masterlock_now_mine(m);
  st_bt_lock_acquire();
}

// A thread's first acquire, which also counts it out of the starting threads.
inline void st_masterlock_acquire_first(st_masterlock* m) KEST_ACQUIRE(caller_master_lock, kest_domain_lock) {
  st_masterlock_acquire_contended(m, true);
  st_masterlock_now_mine(m);
  st_bt_lock_acquire();
}

inline void st_masterlock_release(st_masterlock* m) KEST_RELEASE(caller_master_lock, kest_domain_lock) {
  if (st_checking) st_masterlock_check_mine(m, "st_masterlock_release");
  st_masterlock_no_longer_mine(m);
  // Nobody parked: the bt thread is told as for a release with no waiter,
  // the domain lock goes, and then the word. A waiter that parks in between
  // makes the exchange fail; the slow path then hands the lock to it, and
  // the bt thread, told once too often, is told again by that waiter's
  // acquire.
  if (__builtin_expect(m->busy.load(std::memory_order_relaxed) == ST_LOCK_HELD, 1)) {
    st_bt_lock_release(false);
    uint32_t expected = ST_LOCK_HELD;
    // Release: what the holder wrote is seen by the next one.
    if (__builtin_expect(m->busy.compare_exchange_strong(expected, ST_LOCK_FREE, std::memory_order_release,
                                                         std::memory_order_relaxed),
                         1))
      return;
    st_masterlock_release_late(m);
    return;
  }
  st_masterlock_release_contended(m);
}

// ---- termination statuses ----------------------------------------------
// The record behind a termination status (kest_threadstatus_ops): a one-way
// latch, `status` going from 0 to 1 once and never back.
struct st_event_struct {
  st_mutex lock;
  bool status KEST_GUARDED_BY(lock);  // 1 once the thread has terminated
  pthread_cond_t triggered;  // broadcast when `status` becomes 1
  // The thread's statistics, published state and interrupts: they live as
  // long as its termination status, so that a descriptor reaches them after the
  // thread has ended.
  kest_thread_stats_cell stats;
  kest_thread_state_cell state;
  st_interrupt_cell interrupts;
  // The name the thread gave itself (a copy, NUL-terminated), or null.
  char* name KEST_GUARDED_BY(lock);
  // Every live status is linked in a list (guarded by the live-status
  // list's lock in st_pthreads.cpp), so that a fork child can re-make them
  // all.
  st_event_struct* next;
  st_event_struct* prev;
};
typedef st_event_struct* st_event;

int st_event_create(st_event* res);
void st_event_destroy(st_event e);
int st_event_trigger(st_event e);
int st_event_wait(st_event e);
// Wakes every waiter without changing the status: a join of a stopping
// domain's first thread then gives up (kest_thread_join_until).
void st_event_wake_waiters(st_event e);
// The thread's name: set (a copy; 0 or ENOMEM) and read (empty when never
// set) under the status's lock, under which nothing is taken but the join
// graph's leaf lock (a join's abandon, st_descriptors.cpp): the reader copies
// the name out before it allocates anything on the heap.
int st_event_set_name(st_event e, const char* name);
std::string st_event_name(st_event e);
// Fork child only (one thread exists): re-makes every live status's mutex and
// condition variable in place, keeping its status, and the list's lock. The
// copies are never used nor destroyed: they may be held by, or count as
// waiters, threads of the parent. 0 or the first failure.
int st_events_reinit_after_fork(void);

// ---- system threads and keys ---------------------------------------------
// Detached when `res` is null, joinable otherwise (identifier stored through
// `res`, meaningful only after a successful creation).
int st_thread_create(st_thread_id* res, void* (*fn)(void*), void* arg);
void st_thread_join(st_thread_id thr);

// `at_thread_end`, when not null, runs in each thread that ends (never one
// the process exits from) with the thread's value, if not null.
int st_tls_newkey(st_tlskey* key, void (*at_thread_end)(void*) = nullptr);
void* st_tls_get(st_tlskey key);
void st_tls_set(st_tlskey key, void* value);
