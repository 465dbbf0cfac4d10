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
// "Its mutex" is the record's field `lock`, which guards the slow path's
// fields and waits; it is held only for a few steps at a time.
//
// Fields.
// - `busy`, the lock word: non-zero exactly while some thread holds the
//   master lock (HELD), or while it is granted to a queued thread that has
//   not run yet (`granted`). Uncontended, acquire takes it FREE -> HELD and release gives it back
//   HELD -> FREE, one compare-and-exchange each, without the mutex. PARKED
//   beside HELD says a thread waits under the mutex, so the release must go
//   there: a waiter sets it, under the mutex, before it sleeps. In checking
//   builds `holder` names the holder, set after the word is taken and cleared
//   before it is given back (masterlock_test.cpp: the checks tell the holder
//   from a thread that holds only the domain lock).
// - `waiters`: the threads inside a wait for the master lock (asleep on
//   `is_free`, asking, or yielding). It changes only under its mutex
//   (sequentially consistent RMWs), so reads made under the mutex are exact:
//   the slow release uses the count to decide whether the bt thread must
//   start servicing the domain. It is also read without the mutex (acquire)
//   by the yield fast path, where a stale count only decides whether trying
//   to hand over is worth it. A thread spinning for the word is not a waiter.
//   A waiter counts from its first sleep until the word is its own, through
//   each sleep again and its step into the queue (sleep_for_word): missing
//   from the count for a moment, it would make a yield or a tick made then
//   find nobody and keep the runtime.
// - `is_free`: where waiters sleep (`sleepers` of them). One wake-up at most
//   is in flight: a release or hand-over signals only when `woken` is clear,
//   and sets it (counting it in `wakes`); every thread that returns from a
//   sleep clears it, and then either takes the word (setting PARKED if
//   waiters remain) or sets PARKED and sleeps again, but for a yielder back
//   while the wake-up its own yield sent is still in flight, which queues
//   and leaves it to the thread woken (Yielders, below). So while a thread sleeps, `woken` is set or the word
//   is HELD|PARKED: no wake-up is lost, whichever thread the condition
//   variable wakes, however late it runs, and a spurious or timed-out return
//   only costs one signal more. A woken thread that finds the word retaken
//   (a spinner or a fast acquire got there first) spins for it before it
//   sleeps again: the thread that took it mostly holds it for a moment.
// - `askers`: the queue of threads owed the next hand-overs, first come
//   first served, each waiting on a condition variable of its own (a node on
//   its stack): askers (below), and yielders whose turn was cut short for
//   an asker. While one is queued, a release or hand-over does not free the
//   word: it grants it to the first (the word stays HELD, the node is marked
//   and signalled under the mutex), so no spinner or fast acquire can take
//   it over. From the grant until the thread runs, `granted` is set: the
//   word is set, but nobody runs language code with it, and the overrun
//   watchdog reads no hold there (the thread that passed the runtime on is
//   still the last installed, and not holding it).
// - `starting`: threads made for the domain that have not yet come to their
//   first acquire (Thread start, below).
// - `init`: written only by st_masterlock_init, and cleared by the fork
//   child's rebuild just before it calls st_masterlock_init again; both run
//   in a thread that holds the domain lock while nobody else can use the
//   master lock (domain set-up, fork child). The master lock is never
//   destroyed: a reused domain slot and a fork child keep using the same
//   record, and a signal of `is_free` made just after its mutex is unlocked
//   never meets a destroyed condition variable. The set-up resets every
//   slow-path field: the fork child's lock has no waiter, no wake-up in
//   flight, nobody queued and no starting thread.
//
// Acquire. The compare-and-exchange; failing it, a spin of at most
// `spin_limit` pauses for the word to come free; failing that, the mutex:
// take the word if it is free, else count in, mark PARKED and sleep. A spin
// that wins lets the bound grow towards twice what it took, one that loses
// shrinks it, down to a short probe (no spin at all on a single CPU): on
// machines where moving the word's cache line between cores costs more than
// a sleep, the spin shrinks away rather than losing turns.
//
// Patience, and the hand-over to a thread back from a blocking section. A
// thread that takes the master lock back after a blocking section and finds
// it held sleeps for at most its patience, then asks: it queues, and posts
// the tick request to the holder, whose next safepoint yields,
// granting it the word directly. Without this, a thread that blocks often
// waits for a tick each time it comes back, K ticks beside K threads that
// never block, since the tick hands the lock to whichever waiter wakes.
// The patience is the longest of:
// - the switch patience (kest_thread_set_switch_patience): the holder keeps
//   the runtime at least that long after a waiter first had to wait for it
//   (`contended_since`), so a thread that never blocks gets a minimum slice
//   however often others ask;
// - K times the asker's own last contended hold (the time others waited
//   during it), K being the threads that want the runtime beside it (the
//   holder and the other waiters): a thread that asks every time it comes
//   back therefore gets no more than 1/(K+1) of the runtime over any run of
//   its turns, the share it would have in plain turns, while a thread that
//   holds the runtime only for moments asks after the switch patience alone.
// The wait is set the thread's timer slack early, so that it ends when the
// patience does rather than up to a slack later. The yielder is queued in
// turn, owed the word back: the asker is back from I/O and mostly gives the
// runtime up again at once, and the word then goes straight back to the
// thread whose slice was cut, rather than to whichever thread runs first
// (the asker again, coming back from its next call, while the yielder would
// still be waking: every such round would cost the thread that never blocks
// a wake-up). Both ends spin for their grant a few microseconds before they
// sleep, when first in the queue: one further back has others' turns to wait
// out, and its spin would only take a core from them. A yield that gives
// the word to a thread owed it is not owed it back in turn (two threads
// would pass the runtime between them for ever, and the sleepers would
// never get it). The request is one flag for all the
// queued threads: each takes back what is still posted once the word is its
// own (the switch has happened, and left posted the request would make it
// yield at once). An asker posts it as it queues, once the holder has had
// its minimum slice; the first asker in the queue (`first_asker`) also posts
// it when that time comes, and again each patience the holder keeps it
// waiting, so that the askers queued behind others get their turns without
// ticks. Only that one waits with a deadline: the askers behind it wait
// untimed, and the grant that takes it off the queue hands the deadline at
// once to the next asker, which it signals (one wake-up a grant). Were every
// queued asker to keep a deadline of its own, each would wake once a
// patience until its turn: a holder that makes threads, each of which queues
// on its first acquire while the holder keeps the runtime, would pay N
// wake-ups a patience, N^2 for N threads made. A yielder owed the word back
// waits for the asker to give it back, or for the tick.
//
// Yielders. A yielder not owed the word back (it freed the word, or gave
// it to a thread owed it) sleeps on `is_free` (`resting` of the sleepers),
// which is signalled only when the word goes free with nobody queued.
// Threads that keep coming back from blocking sections and asking can keep
// the queue from ever emptying, while one thread that never blocks is owed
// the word back after each asker's turn: the other threads that never block
// would then never run again. So a yielder sleeps at most its turn in a
// round of plain turns, one switch interval for each yielder asleep there
// with it, itself included, and then queues for the next hand-over, owed
// the word, without asking. It queues so too when it comes back (its time
// out, or a spurious return) with the word free while the wake-up its yield
// sent is still in flight: that wake-up is not its own, and taking the word
// would overtake the thread it handed the runtime to, which grants it on at
// its release.
//
// Release. With the word HELD alone: the bt-thread step, the domain lock,
// then the compare-and-exchange to FREE. Otherwise (or when the exchange
// fails because a waiter marked PARKED meanwhile) the mutex: grant the word
// to the first queued thread, or free it and signal one sleeper unless a
// wake-up is in flight.
//
// Invariant. The holder of the master lock also holds the host's domain
// lock: acquire takes the domain lock after it owns the word, and release
// gives the domain lock up before the word. So whoever takes the word finds
// the domain lock free, or held only for a moment by the bt thread or by a
// releaser that is about to give it up. Around the master lock's life the
// host moves the domain lock alone: it takes it before the master lock is
// set up (runtime start, domain start, fork child, where the set-up then
// makes the lock held by that same thread), and gives it up after the
// domain's stop hook, which leaves the master lock marked held for good.
//
// Lock order: its mutex, then the domain lock (the whole table, the host's
// locks included: docs/design.md). The word is never waited for under the
// mutex (a compare-and-exchange takes it or the thread sleeps, giving the
// mutex up). While the master lock lives, a thread takes the
// domain lock only while it owns the word, and gives it up before giving the
// word back; the bt thread takes the domain lock alone and never takes the
// mutex. ThreadSanitizer, which does
// not see the word, still reports an inversion: the holder takes its mutex
// (to release or yield) while it holds the domain lock, and a woken yielder
// takes the domain lock under the mutex. It cannot deadlock: a thread goes
// for the domain lock only once the word is its own, and the holder gives
// the domain lock up before it lets the word go. The test programs suppress
// exactly this report (deadlock:st_masterlock_release_contended,
// deadlock:st_thread_yield) and point here. Every step that takes one of the
// two under the other runs with cancellation off: the report is made, and
// its stacks symbolized (opening files: a cancellation point), before the
// suppression is matched, and a cancellation acting there would unwind a
// thread halfway through a hand-over.
//
// The bt thread is told that nobody holds the master lock by a release that
// finds no waiter, and only when it is not in that mode already; it is told
// that a thread takes the master lock back by an acquire that finds it in
// that mode. A hand-over tells it nothing: a waiter takes the master lock
// over at once (wrap_test.cpp, BtThreadIsToldOnlyWhenItsModeChanges).
//
// Thread start. A thread made by kest_thread_new is counted in `starting`
// until its first acquire counts it out under the mutex. A yield waits for
// that count to reach 0, so that a yield right after a creation finds the
// new thread waiting and hands the runtime to it: only the yield pays for the
// wait, never the creation.
#include "st_pthreads.h"

#include <errno.h>
#include <sched.h>
#include <sys/prctl.h>
#include <string.h>
#include <time.h>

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

struct st_lock_wait_node {
  pthread_cond_t ready;  // signalled once `done` is set
  // Asker: the word is granted to it; watch: no thread starts any more. Set
  // under the mutex; an asker also reads it without (acquire, pairing with
  // the release store) while it spins for its grant.
  std::atomic<bool> done;
  bool asks;                // an asker (it posted a request), not a yielder owed the word back
  st_lock_wait_node* next;  // guarded by the mutex
};

namespace {
// The spin's bounds, in pauses (a pause is some tens of nanoseconds): the
// longest spin stays within a few microseconds, the cost of a sleep and a
// wake-up it may save, and never begins to cost more.
constexpr int32_t SPIN_PROBE = 8;
constexpr int32_t SPIN_START = 32;
constexpr int32_t SPIN_MAX = 128;
// The spin of a hand-over's two ends, which wait for a step of a running
// thread: an asker for the holder's next safepoint, a yielder for the
// asker's short turn. Past it each sleeps.
constexpr uint64_t HANDOVER_SPIN_NS = 10000;
// The shortest time between two looks of a queued thread at a holder that
// keeps it waiting.
constexpr uint64_t RECHECK_NS = 100000;

uint64_t monotonic_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

timespec timespec_of_ns(uint64_t ns) { return timespec{(time_t)(ns / 1000000000u), (long)(ns % 1000000000u)}; }

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#else
  asm volatile("" ::: "memory");
#endif
}

// Spinning helps only where the holder can run meanwhile.
bool several_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return true;
  return CPU_COUNT(&set) > 1;
}

// The calling thread's timer slack, in nanoseconds, read once: a timed
// wait ends up to that much after its deadline, so the patience's wait is
// set that much earlier. 0 until read (the kernel's slack is never 0 for a
// thread of a normal policy; reading it again then costs one call).
__thread uint64_t my_timer_slack_ns = 0;

uint64_t timer_slack_ns() {
  if (my_timer_slack_ns == 0) {
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    my_timer_slack_ns = slack > 0 ? (uint64_t)slack : 1;
  }
  return my_timer_slack_ns;
}

// The time others waited during the calling thread's last contended hold
// (see Patience in the protocol). Only the thread itself touches it.
__thread uint64_t my_last_contended_hold_ns = 0;

// Waits for the word to come free and takes it; returns whether it did.
// Reads only the word until it looks free, so spinners do not pull its
// line away from the holder; learns the bound from the outcome.
bool spin_for_word(st_masterlock* m) {
  const int32_t limit = m->spin_limit.load(std::memory_order_relaxed);
  for (int32_t i = 0; i < limit; i++) {
    cpu_pause();
    uint32_t w = m->busy.load(std::memory_order_relaxed);
    if (w == ST_LOCK_FREE &&
        m->busy.compare_exchange_strong(w, ST_LOCK_HELD, std::memory_order_acquire, std::memory_order_relaxed)) {
      const int32_t earned = 2 * (i + 1);
      if (earned > limit) m->spin_limit.store(earned < SPIN_MAX ? earned : SPIN_MAX, std::memory_order_relaxed);
      return true;
    }
  }
  if (limit > SPIN_PROBE) m->spin_limit.store(limit - limit / 4 > SPIN_PROBE ? limit - limit / 4 : SPIN_PROBE,
                                              std::memory_order_relaxed);
  return false;
}

// Under its mutex, the caller counted as a waiter or not (`counted`): takes
// the word if it is free (marking PARKED when other waiters remain, so that
// the caller's release comes to them), else marks it PARKED. Returns whether
// it took the word.
bool take_or_mark(st_masterlock* m, bool counted = false) KEST_REQUIRES(m->lock) {
  uint32_t w = m->busy.load(std::memory_order_relaxed);
  for (;;) {
    if (w == ST_LOCK_FREE) {
      const bool others = st_masterlock_waiters(m) > (counted ? 1u : 0u);
      if (m->busy.compare_exchange_weak(w, others ? ST_LOCK_HELD | ST_LOCK_PARKED : ST_LOCK_HELD,
                                        std::memory_order_acquire, std::memory_order_relaxed)) {
        m->contended_since = others ? monotonic_ns() : 0;
        return true;
      }
    } else if ((w & ST_LOCK_PARKED) != 0) {
      return false;
    } else if (m->busy.compare_exchange_weak(w, w | ST_LOCK_PARKED, std::memory_order_relaxed)) {
      // Relaxed: the holder that reads PARKED then takes the mutex, which
      // orders everything else. The hold keeps a waiter out from now on.
      m->contended_since = monotonic_ns();
      return false;
    }
  }
}

// Under its mutex, the caller's hold over: it counts the time others waited
// through as its last contended hold. `contended_since` is 0 while nobody
// has had to wait during the hold: whoever takes or is given the word sets
// it (to now, when waiters remain), a waiter that marks PARKED sets it, and
// the word is only ever freed with it cleared; a fast release leaves it 0.
void note_hold_ended(st_masterlock* m, uint64_t now) KEST_REQUIRES(m->lock) {
  const uint64_t since = m->contended_since;
  my_last_contended_hold_ns = since != 0 && now > since ? now - since : 0;
}

void wait_on(pthread_cond_t* c, st_masterlock* m, const char* operation) KEST_REQUIRES(m->lock) {
  int rc = pthread_cond_wait(c, &m->lock);
  if (__builtin_expect(rc != 0, 0)) st_masterlock_failed(operation, "pthread_cond_wait", rc);
}

void signal_node(st_lock_wait_node* node, const char* operation) {
  int rc = pthread_cond_signal(&node->ready);
  if (__builtin_expect(rc != 0, 0)) st_masterlock_failed(operation, "pthread_cond_signal", rc);
}

// Under its mutex: the first asker has left the queue (granted the word).
// The next asker behind it keeps the deadline from now on, and is signalled
// so that it sets one at once; the yielders owed the word back ahead of it
// are few (one per thread that never blocks), so the walk is short.
void pass_first_asker_on(st_masterlock* m, const char* operation) KEST_REQUIRES(m->lock) {
  st_lock_wait_node* next = m->askers;
  while (next != nullptr && !next->asks) next = next->next;
  m->first_asker = next;
  if (next != nullptr) signal_node(next, operation);
}

void node_init(st_lock_wait_node* node, const char* operation) {
  node->done.store(false, std::memory_order_relaxed);
  node->next = nullptr;
  int rc = pthread_cond_init(&node->ready, nullptr);
  if (rc != 0) st_masterlock_failed(operation, "pthread_cond_init", rc);
}

// What pass_on did.
enum class passed { to_asker, to_owed, freed, freed_signal_owed };

// Under its mutex, by a thread whose hold is over (its word still set):
// passes the master lock on. To the first queued thread if any: the word
// stays set, now the asker's, PARKED if anybody else waits or `staying` (a
// yielder about to count itself). Otherwise the word goes FREE, and one
// sleeper is to be signalled unless a wake-up is in flight, which the
// caller then sends.
passed pass_on(st_masterlock* m, bool staying, uint64_t now, const char* operation) KEST_REQUIRES(m->lock) {
  if (st_lock_wait_node* asker = m->askers) {
    m->askers = asker->next;
    if (m->askers == nullptr) m->askers_tail = nullptr;
    const bool asks = asker->asks;
    if (asker == m->first_asker) pass_first_asker_on(m, operation);
    // The asker is still counted; it counts itself out once it runs.
    const bool others = staying || st_masterlock_waiters(m) > 1;
    m->busy.store(others ? ST_LOCK_HELD | ST_LOCK_PARKED : ST_LOCK_HELD, std::memory_order_relaxed);
    m->contended_since = others ? now : 0;
    m->granted = true;
    asker->done.store(true, std::memory_order_release);
    // Under the mutex: the asker, which may see `done` while it spins, then
    // waits for the mutex before it destroys its node.
    signal_node(asker, operation);
    return asks ? passed::to_asker : passed::to_owed;
  }
  m->contended_since = 0;
  // Release: pairs with the acquiring exchange of whoever takes it next.
  m->busy.store(ST_LOCK_FREE, std::memory_order_release);
  if (m->sleepers == 0 || m->woken) return passed::freed;
  m->woken = true;
  m->wakes++;
  return passed::freed_signal_owed;
}

// Under its mutex, not counted, the word seen held: spins for it with the
// mutex given up, so that a thread that holds the runtime for a moment hands
// it on without a sleep and a wake-up. Returns with the mutex held again,
// and whether the word is the caller's (then PARKED if waiters remain).
bool spin_outside(st_masterlock* m, const char* operation) KEST_REQUIRES(m->lock) {
  st_masterlock_unlock_mutex(m, operation);
  const bool got = spin_for_word(m);
  st_masterlock_lock_mutex(m, operation);
  if (got && st_masterlock_waiters(m) != 0) {
    m->busy.fetch_or(ST_LOCK_PARKED, std::memory_order_relaxed);
    m->contended_since = monotonic_ns();
  }
  return got;
}

// Whether `done` became true within the hand-over spin.
bool spin_until_done(const std::atomic<bool>& done) {
  const uint64_t until = monotonic_ns() + HANDOVER_SPIN_NS;
  for (;;) {
    for (int i = 0; i < 16; i++) {
      if (done.load(std::memory_order_acquire)) return true;
      cpu_pause();
    }
    if (monotonic_ns() >= until) return false;
  }
}

void queue_and_wait(st_masterlock* m, uint64_t ask_at, const char* operation, bool counted = false)
    KEST_REQUIRES(m->lock);

void starter_arrived(st_masterlock* m, const char* operation) KEST_REQUIRES(m->lock);

// Under its mutex, not counted: sleeps on `is_free` until the word is the
// caller's, or until `ask_at` (CLOCK_MONOTONIC ns) has passed; `first` for a
// starting thread's first acquire. Returns whether the word is the caller's;
// when not, the caller is still counted, and goes on to queue. The caller
// counts as a waiter from its first sleep on, through each sleep again and
// the step to the queue, since the holder's yield and tick read the count
// without the mutex: a waiter missing from it for a moment makes a yield
// made then keep the runtime.
bool sleep_for_word(st_masterlock* m, uint64_t ask_at, bool first, const char* operation) KEST_REQUIRES(m->lock) {
  const timespec deadline = timespec_of_ns(ask_at);
  m->waiters.fetch_add(1, std::memory_order_seq_cst);
  // A starting thread stops counting as one only once it counts as a
  // waiter: the yield's fast path reads the two without the mutex, and
  // must never see neither.
  if (first) starter_arrived(m, operation);
  for (;;) {
    m->sleepers++;
    const int rc = pthread_cond_clockwait(&m->is_free, &m->lock, CLOCK_MONOTONIC, &deadline);
    if (rc != 0 && rc != ETIMEDOUT) st_masterlock_failed(operation, "pthread_cond_clockwait", rc);
    m->sleepers--;
    // Whoever was signalled, a thread that returns clears it: it takes the
    // word or marks PARKED below, so the next release signals again.
    m->woken = false;
    if (rc == 0) {
      // Woken but overtaken (a spinner or a fast acquire took the word
      // first), most often for a moment: spin for it (a spinner is not a
      // waiter), and failing that queue for the next hand-over instead of
      // sleeping again, so that a thread that keeps coming back cannot
      // overtake this one every time.
      if (m->busy.load(std::memory_order_relaxed) != ST_LOCK_FREE && m->askers == nullptr) {
        m->waiters.fetch_sub(1, std::memory_order_seq_cst);
        if (spin_outside(m, operation)) return true;
        m->waiters.fetch_add(1, std::memory_order_seq_cst);
      }
      if (take_or_mark(m, true)) {
        m->waiters.fetch_sub(1, std::memory_order_seq_cst);
        return true;
      }
      queue_and_wait(m, ask_at, operation, true);
      return true;
    }
    if (take_or_mark(m, true)) {
      m->waiters.fetch_sub(1, std::memory_order_seq_cst);
      return true;
    }
    if (monotonic_ns() >= ask_at) return false;
  }
}

// Under its mutex, counted already or not (`counted`), the word marked
// PARKED or set for another, or free for a woken sleeper still on its way
// (a yielder's own wake-up, Yielders above: that sleeper takes the word, or
// marks it PARKED, when it comes back): queues the caller, and waits for the
// word to be granted to it. From `ask_at` on (CLOCK_MONOTONIC ns; 0: never),
// once the holder has had its minimum slice, the caller asks: it posts the
// tick request as it queues if that time has come. The first asker in the queue
// also posts it when the time comes, and again each time the holder keeps it
// waiting a patience more (the one posted may have been consumed by a yield
// that granted the word to a thread queued before it); an asker behind
// another waits untimed until the grant to the one before makes it the
// first (Patience, above). A thread owed the word back by an asker, or
// whose wake-up was overtaken, does not ask before its own patience: the
// thread it waits for mostly gives the word up at once, and one that keeps
// the runtime is preempted by the tick as any thread is. Either, first in
// the queue, spins for the grant before it sleeps: a holder running language
// code reaches a safepoint within moments, and a thread back from I/O gives
// the word back as soon; further back, it sleeps at once. Once the word is
// its own, a request still posted is taken back: the switch has happened,
// and left posted it would make the new holder yield at once.
void queue_and_wait(st_masterlock* m, uint64_t ask_at, const char* operation, bool counted) KEST_REQUIRES(m->lock) {
  st_lock_wait_node node;
  node_init(&node, operation);
  node.asks = ask_at != 0;
  if (m->askers_tail != nullptr) m->askers_tail->next = &node;
  else m->askers = &node;
  m->askers_tail = &node;
  if (node.asks && m->first_asker == nullptr) m->first_asker = &node;
  if (!counted) m->waiters.fetch_add(1, std::memory_order_seq_cst);
  const uint64_t patience = st_switch_patience_ns.load(std::memory_order_relaxed);
  // At least this long between two looks, so that a patience of 0 does not
  // turn the wait into a spin.
  const uint64_t every = patience > RECHECK_NS ? patience : RECHECK_NS;
  // When to ask: from ask_at on, once the holder has had its minimum slice.
  auto due = [&](uint64_t now) KEST_REQUIRES(m->lock) {
    const uint64_t slice_end = (m->contended_since != 0 ? m->contended_since : now) + patience;
    return ask_at > slice_end ? ask_at : slice_end;
  };
  const bool ask_now = node.asks && due(monotonic_ns()) <= monotonic_ns();
  // Only the first in the queue is granted the word within a spin.
  const bool next_in_turn = m->askers == &node;
  // Not under the mutex: the request wakes the bt thread through its own
  // mutex, and the grant comes under it. A grant made meanwhile is seen
  // below before any wait.
  st_masterlock_unlock_mutex(m, operation);
  if (ask_now) st_switch_request_post();
  if (next_in_turn) spin_until_done(node.done);
  st_masterlock_lock_mutex(m, operation);
  uint64_t asked_at = ask_now ? monotonic_ns() : 0;
  while (!node.done.load(std::memory_order_relaxed)) {
    if (m->first_asker != &node) {
      wait_on(&node.ready, m, operation);
      continue;
    }
    const uint64_t now = monotonic_ns();
    uint64_t next = due(now);
    if (next <= now) {
      if (asked_at == 0 || now >= asked_at + every) {
        st_switch_request_post();
        asked_at = now;
      }
      next = asked_at + every;
    }
    const timespec deadline = timespec_of_ns(next);
    const int rc = pthread_cond_clockwait(&node.ready, &m->lock, CLOCK_MONOTONIC, &deadline);
    if (rc != 0 && rc != ETIMEDOUT) st_masterlock_failed(operation, "pthread_cond_clockwait", rc);
  }
  m->waiters.fetch_sub(1, std::memory_order_seq_cst);
  m->granted = false;
  pthread_cond_destroy(&node.ready);
  st_switch_request_withdraw();
}

// Under its mutex, not counted: when to stop waiting and ask (see Patience
// in the protocol).
uint64_t ask_deadline(st_masterlock* m, uint64_t now) KEST_REQUIRES(m->lock) {
  const uint64_t patience = st_switch_patience_ns.load(std::memory_order_relaxed);
  // The holder and the other waiters: the threads this one takes turns with.
  const uint64_t others = st_masterlock_waiters(m) + 1;
  uint64_t owed = my_last_contended_hold_ns;
  // A second bounds the debt: beyond it the ticks share the runtime anyway.
  owed = owed > 1000000000u / others ? 1000000000u : owed * others;
  uint64_t at = now + (owed > patience ? owed : patience);
  const uint64_t slice_end = m->contended_since + patience;
  if (slice_end > at) at = slice_end;
  // The wait ends up to the timer slack late: end it that much earlier, so
  // that the patience is what the setting says rather than its sum with the
  // slack.
  const uint64_t slack = timer_slack_ns();
  return at - (at - now > slack ? slack : at - now);
}

// Under its mutex: a starting thread has come to its first acquire.
void starter_arrived(st_masterlock* m, const char* operation) KEST_REQUIRES(m->lock) {
  if (m->starting.fetch_sub(1, std::memory_order_seq_cst) == 1 && m->starter_watch != nullptr) {
    st_lock_wait_node* watch = m->starter_watch;
    m->starter_watch = nullptr;
    watch->done.store(true, std::memory_order_relaxed);
    signal_node(watch, operation);
  }
}
}  // namespace

int st_masterlock_init(st_masterlock* m)
    KEST_NO_LOCK_ANALYSIS("set-up: nobody else can use the master lock yet, so its fields are written without "
                          "its mutex") {
  if (!m->init) {
    // Adaptive: a thread that finds the mutex taken spins a moment before
    // it sleeps, since it is held only for a few steps.
    int rc = st_mutex_cond_init(&m->lock, &m->is_free, false, true);
    if (rc != 0) return rc;
    m->init = true;
  }
  m->busy.store(ST_LOCK_HELD, std::memory_order_relaxed);
  m->sleepers = 0;
  m->woken = false;
  m->wakes = 0;
  m->askers = nullptr;
  m->askers_tail = nullptr;
  m->first_asker = nullptr;
  m->starter_watch = nullptr;
  m->contended_since = 0;
  m->granted = false;
  m->resting = 0;
  m->starting.store(0, std::memory_order_relaxed);
  static const bool spin = several_cpus();
  m->spin_limit.store(spin ? SPIN_START : 0, std::memory_order_relaxed);
  st_masterlock_now_mine(m);
  // Nobody else can use the lock yet. Threads that use it later are ordered
  // after this set-up by how they come to it (they are started afterwards, or
  // read threads_initialized, seq_cst), not by this store: release only
  // matches the acquire loads of the count.
  m->waiters.store(0, std::memory_order_release);
  return 0;
}

void st_masterlock_acquire_contended(st_masterlock* m, bool first) {
  if (!first && spin_for_word(m)) return;
  // The waits below are no cancellation points: a thread cancelled in one
  // would leave its wake-up, or its place as an asker, to nobody.
  kest_thread_cancellation_off no_cancellation;
  st_masterlock_lock_mutex(m, "st_masterlock_acquire");
  if (!take_or_mark(m)) {
    const uint64_t ask_at = ask_deadline(m, monotonic_ns());
    if (!sleep_for_word(m, ask_at, first, "st_masterlock_acquire"))
      queue_and_wait(m, ask_at, "st_masterlock_acquire", true);
  } else if (first) {
    starter_arrived(m, "st_masterlock_acquire");
  }
  st_masterlock_unlock_mutex(m, "st_masterlock_acquire");
}

namespace {
// The end of a slow release, under its mutex, which it gives up: the word
// goes on, and the sleeper to be woken is signalled after the unlock, so
// that it does not at once block on the mutex still held here. The signal
// may then reach a thread that began sleeping after the unlock; whichever
// wakes clears `woken`.
void pass_on_and_unlock(st_masterlock* m) KEST_RELEASE(m->lock) {
  const uint64_t now = monotonic_ns();
  note_hold_ended(m, now);
  const bool signal = pass_on(m, false, now, "st_masterlock_release") == passed::freed_signal_owed;
  st_masterlock_unlock_mutex(m, "st_masterlock_release");
  if (signal) st_masterlock_signal(m, "st_masterlock_release");
}
}  // namespace

// Both take the mutex holding the word (the first, the domain lock too):
// cancellation stays off, as in the yield (Lock order, above).
void st_masterlock_release_contended(st_masterlock* m) {
  kest_thread_cancellation_off no_cancellation;
  st_masterlock_lock_mutex(m, "st_masterlock_release");
  // Exact under the mutex: with a waiter the bt thread is not told.
  st_bt_lock_release(st_masterlock_waiters(m) != 0);
  pass_on_and_unlock(m);
}

void st_masterlock_release_late(st_masterlock* m) {
  kest_thread_cancellation_off no_cancellation;
  st_masterlock_lock_mutex(m, "st_masterlock_release");
  pass_on_and_unlock(m);
}

void st_masterlock_await_starters(st_masterlock* m) {
  st_masterlock_check_mine(m, "st_masterlock_await_starters");
  if (st_masterlock_starting(m) == 0) return;
  kest_thread_cancellation_off no_cancellation;
  st_masterlock_lock_mutex(m, "st_thread_yield");
  while (st_masterlock_starting(m) != 0) {
    st_lock_wait_node watch;
    node_init(&watch, "st_thread_yield");
    m->starter_watch = &watch;
    while (!watch.done.load(std::memory_order_relaxed)) wait_on(&watch.ready, m, "st_thread_yield");
    pthread_cond_destroy(&watch.ready);
  }
  st_masterlock_unlock_mutex(m, "st_thread_yield");
}

// The hand-over: the yielder gives the domain lock up, reports, passes the
// word on (to the first asker, or freeing it and signalling one sleeper),
// counts itself as a waiter and waits at least once. Its own signal goes out
// under the mutex before its wait begins, so it reaches a thread that was
// already waiting; the yielder comes back when a later release signals and
// the word is free (masterlock_test.cpp,
// YieldHandsTheLockToTheWaiterAndWaitsForItsRelease).
bool st_thread_yield(st_masterlock* m, void (*on_parked)(void*), void* arg) {
  st_masterlock_check_mine(m, "st_thread_yield");
  // From the mutex's lock to the domain lock's return, no cancellation may
  // act (Lock order, above): it would unwind a thread that holds the mutex,
  // or neither the word nor the domain lock, through code that expects the
  // runtime held.
  kest_thread_cancellation_off no_cancellation;
  st_masterlock_lock_mutex(m, "st_thread_yield");
  // Exact under the mutex: the waiter the fast path saw may be gone by now.
  if (st_masterlock_waiters(m) == 0) {
    st_masterlock_unlock_mutex(m, "st_thread_yield");
    return false;
  }
  st_masterlock_no_longer_mine(m);
  kest_release_domain_lock();
  // The word is still set and the mutex held, so nobody has taken the
  // master lock yet: whatever on_parked reports comes before the next
  // holder's RESUMED.
  if (on_parked != nullptr) on_parked(arg);
  const uint64_t now = monotonic_ns();
  note_hold_ended(m, now);
  const passed how = pass_on(m, true, now, "st_thread_yield");
  if (how == passed::freed_signal_owed) st_masterlock_signal(m, "st_thread_yield");
  if (how == passed::to_asker) {
    // Its turn was cut short for the asker, whose own turn is mostly short
    // (it is back from I/O): it is owed the word back, queued behind the
    // askers, and takes it without a sleep when the turn is as short as
    // that. The word is granted to it only once the asker passes it on. A
    // yield that gives the word to a thread owed it is not owed it back in
    // turn: two threads would then pass the runtime between them for ever,
    // and those asleep would never get it.
    queue_and_wait(m, 0, "st_thread_yield");
    st_masterlock_now_mine(m);
    kest_acquire_domain_lock();
    st_masterlock_unlock_mutex(m, "st_thread_yield");
    return true;
  }
  // Wait at least once: the signal above cannot end this wait, it went to a
  // thread that was already waiting.
  // Counted until the word is its own, as in sleep_for_word.
  const uint32_t own_wake = m->wakes;
  m->waiters.fetch_add(1, std::memory_order_seq_cst);
  m->sleepers++;
  // Asleep here, the yielder is signalled only when the word goes free with
  // nobody queued, which threads that keep asking may never let happen: it
  // waits at most its turn in a round of plain turns (Yielders, above), and
  // then queues for the next hand-over.
  m->resting++;
  const uint64_t wake_at = now + (uint64_t)m->resting * (uint64_t)kest_thread_switch_interval() * 1000000u;
  const timespec deadline = timespec_of_ns(wake_at);
  int rc;
  for (;;) {
    rc = pthread_cond_clockwait(&m->is_free, &m->lock, CLOCK_MONOTONIC, &deadline);
    if (rc != 0 && rc != ETIMEDOUT) st_masterlock_failed("st_thread_yield", "pthread_cond_clockwait", rc);
    if (rc == 0 || monotonic_ns() >= wake_at) break;
  }
  m->resting--;
  m->sleepers--;
  // Back (its time out, or a spurious return) with the word free while the
  // wake-up this yield sent is still in flight: nobody has come back from a
  // sleep since (that clears `woken`) and no other wake-up was sent (that
  // counts in `wakes`). The word is for the sleeper it wakes, which this
  // thread, asleep only after it was sent, is not; taken here, the yield
  // would return having handed nothing over. So this thread queues, owed the
  // word, and leaves `woken` to that sleeper, which takes the word and
  // grants it on here at its release.
  const bool own_wake_in_flight = how == passed::freed_signal_owed && m->woken && m->wakes == own_wake &&
                                  m->busy.load(std::memory_order_relaxed) == ST_LOCK_FREE;
  if (!own_wake_in_flight) m->woken = false;
  // Overtaken, as in sleep_for_word: the next hand-over is its.
  if (!own_wake_in_flight && take_or_mark(m, true)) m->waiters.fetch_sub(1, std::memory_order_seq_cst);
  else queue_and_wait(m, 0, "st_thread_yield", true);
  st_masterlock_now_mine(m);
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
