// The bt thread: one per running domain, standing in for the domain while
// nobody holds its runtime.
//
// Modes: "in language" (some thread holds or is about to hold the runtime; the
// bt thread only sleeps) and "in blocking section" (nobody holds it). In the
// second mode the bt thread services the domain on every wake-up that brings
// work: it takes the domain lock, re-checks the mode (a thread may have taken
// the runtime back meanwhile), takes part in a pending collection, runs the
// external-interrupt hook if one is requested, and gives the lock back.
//
// Wake-ups: collection leaders and kest_interrupt_self (tick threads) signal
// bt_cond under bt_mutex; kest_bt_exit_vorn stores the mode and then, if work
// is already pending, signals too. bt_mutex is a leaf lock.
#include <signal.h>

#include "internal.h"

namespace {

thread_local bool t_is_bt_thread = false;

bool bt_has_work(kest_domain_state* st, uint64_t seen_seq) {
  return stw_needs(st) || st->priv->bt_wake_seq != seen_seq;
}

void bt_service(kest_domain_state* st) {
  kest_domain_private* p = st->priv;
  pthread_mutex_lock(&p->domain_lock);
  p->owner.store(thread_token(), std::memory_order_relaxed);
  if (p->bt_mode.load(std::memory_order_seq_cst) == BT_IN_BLOCKING) {
    stw_participate(st);
    if (st->requested_external_interrupt.load(std::memory_order_acquire) != 0)
      kest_domain_external_interrupt_hook();
  }
  p->owner.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&p->domain_lock);
}

void* bt_main(void* arg) {
  auto* st = (kest_domain_state*)arg;
  kest_state = st;
  t_is_bt_thread = true;
  kest_domain_private* p = st->priv;
  pthread_mutex_lock(&p->bt_mutex);
  // Wake-ups counted since bt_start are work, even those made before this
  // thread got to run.
  uint64_t seen_seq = p->bt_start_seq;
  while (!p->bt_stop) {
    if (p->bt_mode.load(std::memory_order_seq_cst) == BT_IN_BLOCKING && bt_has_work(st, seen_seq)) {
      seen_seq = p->bt_wake_seq;
      pthread_mutex_unlock(&p->bt_mutex);
      bt_service(st);
      pthread_mutex_lock(&p->bt_mutex);
      continue;
    }
    pthread_cond_wait(&p->bt_cond, &p->bt_mutex);
  }
  pthread_mutex_unlock(&p->bt_mutex);
  return nullptr;
}

}  // namespace

void bt_start(kest_domain_state* st) {
  kest_domain_private* p = st->priv;
  pthread_mutex_lock(&p->bt_mutex);
  p->bt_stop = false;
  p->bt_start_seq = p->bt_wake_seq;
  pthread_mutex_unlock(&p->bt_mutex);
  p->bt_mode.store(BT_IN_LANGUAGE, std::memory_order_seq_cst);
  // No signal is ever handled in a bt thread: it starts with all blocked.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  int rc = pthread_create(&p->bt_thread, nullptr, bt_main, st);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) kest_fatal_error("cannot start the bt thread of domain %d (error %d)", p->id, rc);
  p->bt_running = true;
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

void bt_reinit_after_fork(kest_domain_state* st) {
  kest_domain_private* p = st->priv;
  pthread_mutex_init(&p->bt_mutex, nullptr);
  pthread_cond_init(&p->bt_cond, nullptr);
  p->bt_running = false;  // the parent's bt thread does not exist here
}

void kest_bt_exit_vorn(void) {
  kest_domain_state* st = kest_state;
  kest_domain_private* p = st->priv;
  p->bt_mode.store(BT_IN_BLOCKING, std::memory_order_seq_cst);
  // Pairs with requesters (store the flag, then wake): if they woke the bt
  // thread before this store, it went back to sleep seeing "in language", so
  // wake it again when work is pending.
  if (st->interrupt_pending.load(std::memory_order_seq_cst) != 0 || stw_needs(st)) bt_wake(st, false);
}

void kest_bt_enter_vorn(void) {
  kest_state->priv->bt_mode.store(BT_IN_LANGUAGE, std::memory_order_seq_cst);
}

int kest_bt_is_in_blocking_section(void) {
  return kest_state->priv->bt_mode.load(std::memory_order_acquire) == BT_IN_BLOCKING;
}

int kest_bt_is_self(void) { return t_is_bt_thread ? 1 : 0; }
