// The bt thread: one per running domain, standing in for the domain while
// nobody holds its runtime.
//
// Modes (the state's bt_mode): "in language" (some thread holds or is about
// to hold the runtime; the bt thread only sleeps) and "in blocking section"
// (nobody holds it). In the second mode the bt thread services the domain on
// every wake-up that brings work: it takes the domain lock, re-checks the mode
// (a thread may have taken the runtime back meanwhile), takes part in a
// pending collection, runs the external-interrupt hook if one is requested,
// and gives the lock back.
//
// Wake-ups: collection leaders and kest_interrupt_self (tick threads) signal
// bt_cond under bt_mutex; kest_bt_exit_vorn stores the mode and then, if the
// domain owes a collection already, signals too. bt_mutex is a leaf lock.
//
// Switching modes costs no fence on the blocking-section path. The one race
// this leaves: a requester wakes the bt thread just before exit_vorn's store
// is visible, the bt thread reads "in language", and exit_vorn's own check of
// the flags does not see the request yet. For an external interrupt that is
// harmless (the request stays posted and interrupt_pending stays raised for
// whoever takes the runtime next). For a collection it would stall the world,
// so while this domain owes a collection the bt thread never sleeps for
// longer than STW_RECHECK_NS before it looks at the mode again.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>

#include "internal.h"
#include "kest/fault.h"

__thread int kest_in_bt_thread = 0;

namespace {

constexpr long STW_RECHECK_NS = 1000 * 1000;  // 1 ms

void bt_service(kest_domain_state* st) {
  // `st` is this thread's kest_state: the lock taken is st's.
  kest_acquire_domain_lock();
  if (st->bt_mode.load(std::memory_order_acquire) == KEST_BT_IN_BLOCKING) {
    stw_participate(st);
    if (st->requested_external_interrupt.load(std::memory_order_acquire) != 0)
      kest_domain_external_interrupt_hook();
  }
  kest_release_domain_lock();
}

void wait_briefly(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_nsec += STW_RECHECK_NS;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_cond_timedwait(cond, mutex, &deadline);
}

void* bt_main(void* arg) {
  auto* st = (kest_domain_state*)arg;
  bind_thread(st);
  kest_in_bt_thread = 1;
  kest_domain_private* p = st->priv;
  char name[16];  // so that ps and /proc tell the runtime's helpers apart
  snprintf(name, sizeof name, "kest-bt-%d", p->id);
  pthread_setname_np(pthread_self(), name);
  pthread_mutex_lock(&p->bt_mutex);
  p->bt_started = true;
  pthread_cond_broadcast(&p->bt_cond);  // the starter waits for this (bt_try_start)
  // Wake-ups counted since bt_start are work, even those made before this
  // thread got to run.
  uint64_t seen_seq = p->bt_start_seq;
  while (!p->bt_stop) {
    bool blocking = st->bt_mode.load(std::memory_order_acquire) == KEST_BT_IN_BLOCKING;
    bool owes_collection = stw_needs(st);
    if (blocking && (owes_collection || p->bt_wake_seq != seen_seq)) {
      seen_seq = p->bt_wake_seq;
      pthread_mutex_unlock(&p->bt_mutex);
      bt_service(st);
      pthread_mutex_lock(&p->bt_mutex);
      continue;
    }
    // External interrupts made while someone holds the runtime are that
    // thread's to handle.
    if (!blocking) seen_seq = p->bt_wake_seq;
    if (owes_collection) wait_briefly(&p->bt_cond, &p->bt_mutex);
    else pthread_cond_wait(&p->bt_cond, &p->bt_mutex);
  }
  pthread_mutex_unlock(&p->bt_mutex);
  return nullptr;
}

}  // namespace

int bt_try_start(kest_domain_state* st) {
  kest_domain_private* p = st->priv;
  pthread_mutex_lock(&p->bt_mutex);
  p->bt_stop = false;
  p->bt_started = false;
  p->bt_start_seq = p->bt_wake_seq;
  pthread_mutex_unlock(&p->bt_mutex);
  st->bt_mode.store(KEST_BT_IN_LANGUAGE, std::memory_order_release);
  int rc;
  {
    // No signal is ever handled in a bt thread: it starts with all blocked.
    kest_all_signals_blocked blocked("bt_try_start");
    rc = kest_fault_hit(KEST_FAULT_THREAD) ? EAGAIN : pthread_create(&p->bt_thread, nullptr, bt_main, st);
  }
  if (rc != 0) return rc;
  p->bt_running = true;
  // Return only once the new thread runs its own code: until then it may be
  // inside the C library's (or a sanitizer's) thread start-up, holding its
  // allocator's locks, and a fork made meanwhile would leave them held in the
  // child for good. The wait is for the mutex it takes first thing.
  pthread_mutex_lock(&p->bt_mutex);
  while (!p->bt_started) pthread_cond_wait(&p->bt_cond, &p->bt_mutex);
  pthread_mutex_unlock(&p->bt_mutex);
  return 0;
}

void bt_start(kest_domain_state* st) {
  int rc = bt_try_start(st);
  if (rc != 0) kest_fatal_error("cannot start the bt thread of domain %d (error %d)", st->priv->id, rc);
}

void bt_stop_and_join(kest_domain_state* st) {
  kest_domain_private* p = st->priv;
  if (!p->bt_running) return;
  pthread_mutex_lock(&p->bt_mutex);
  p->bt_stop = true;
  pthread_cond_signal(&p->bt_cond);
  pthread_mutex_unlock(&p->bt_mutex);
  pthread_join(p->bt_thread, nullptr);
  p->bt_running = false;
}

void bt_wake(kest_domain_state* st, bool external) {
  kest_domain_private* p = st->priv;
  pthread_mutex_lock(&p->bt_mutex);
  if (external) p->bt_wake_seq++;
  pthread_cond_signal(&p->bt_cond);
  pthread_mutex_unlock(&p->bt_mutex);
}

void init_bt_cond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);  // a wall-clock jump must not stretch the re-check
  pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
}

void bt_reinit_after_fork(kest_domain_state* st) {
  kest_domain_private* p = st->priv;
  pthread_mutex_init(&p->bt_mutex, nullptr);
  init_bt_cond(&p->bt_cond);
  p->bt_running = false;  // the parent's bt thread does not exist here
}

void kest_bt_exit_vorn(void) {
  kest_domain_state* st = kest_state;
  st->bt_mode.store(KEST_BT_IN_BLOCKING, std::memory_order_release);
  // A collection this domain owes was requested while the mode still read
  // "in language": hand it to the bt thread now (the race left is covered in
  // bt_main). Nothing else is handed over: external interrupts made while a
  // thread held the runtime are that thread's (the request stays posted), and
  // interrupt_pending may stay raised for long when nobody polls, so waking
  // the bt thread on it would wake it at every blocking section.
  if (stw_needs(st)) bt_wake(st, false);
}

void kest_bt_enter_vorn(void) {
  // Release is enough: a bt thread that still reads the old mode holds the
  // domain lock, so the caller (which takes that lock next) waits for that
  // service to end.
  kest_state->bt_mode.store(KEST_BT_IN_LANGUAGE, std::memory_order_release);
}

int kest_bt_is_in_blocking_section(void) {
  return kest_state->bt_mode.load(std::memory_order_acquire) == KEST_BT_IN_BLOCKING;
}
