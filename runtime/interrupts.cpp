// Safepoints, interrupts, signals and pending actions.
//
// Every reason to stop at a safepoint raises the domain's interrupt_pending
// flag (release store): a collection, an external-interrupt request
// (kest_interrupt_self), a recorded signal, a pending action. kest_poll reads
// it with one acquire load; the slow path clears it first and then looks at
// each reason, so a request raised meanwhile is seen now or at the next poll.
//
// Signals: the C handler only counts the delivery (one atomic counter per
// signal number) and raises every domain's flag; nothing else is
// async-signal-safe. Each recorded delivery later runs the language handler
// once (deliveries are counted, not coalesced), at a safepoint of a thread
// that runs signal handlers: domain 0's first thread, or with
// KEST_SIGNALS_TO_ANY_THREAD whichever thread holding a runtime gets there
// first. Another thread's safepoint clears its domain's flag and leaves the
// deliveries recorded; the first thread finds them where it asks
// (kest_check_pending_signals) on its way back into the runtime, and the
// signal watcher ends its waits.
#include <errno.h>
#include <signal.h>

#include "internal.h"

void (*kest_domain_external_interrupt_hook)(void) = [] {};
void (*kest_pending_actions_hook)(void) = [] {};

std::atomic<int> kest_signals_are_pending{0};
__thread int kest_is_signal_thread = 0;
// Relaxed: a lone choice that publishes nothing else.
std::atomic<int> kest_signals_to_any_thread{0};

int kest_set_signal_delivery(int where) {
  if (where != KEST_SIGNALS_TO_FIRST_THREAD && where != KEST_SIGNALS_TO_ANY_THREAD) return EINVAL;
  kest_signals_to_any_thread.store(where == KEST_SIGNALS_TO_ANY_THREAD ? 1 : 0, std::memory_order_relaxed);
  return 0;
}

int kest_signal_delivery(void) {
  return kest_signals_to_any_thread.load(std::memory_order_relaxed) != 0 ? KEST_SIGNALS_TO_ANY_THREAD
                                                                          : KEST_SIGNALS_TO_FIRST_THREAD;
}

namespace {
constexpr int SIGNAL_LIMIT = 65;
std::atomic<int> g_signal_count[SIGNAL_LIMIT];
// Language handlers, global roots; written under g_handlers_mutex by a
// runtime holder, read by the runtime holder that runs them.
value g_handlers[SIGNAL_LIMIT];
bool g_handlers_rooted;
pthread_mutex_t g_handlers_mutex = PTHREAD_MUTEX_INITIALIZER;

// Recorded deliveries are for whichever domain reaches a safepoint first.
void raise_interrupt_everywhere() {
  for (int i = 0; i < g_domain_slots; i++) raise_interrupt(g_domain_states[i]);
}

void record_signal(int signo) {
  int saved = errno;
  if (signo > 0 && signo < SIGNAL_LIMIT) {
    g_signal_count[signo].fetch_add(1, std::memory_order_relaxed);
    kest_signals_are_pending.store(1, std::memory_order_release);
    raise_interrupt_everywhere();
    signal_watch_note_signal();  // threads waiting outside the runtime are woken
  }
  errno = saved;
}

// Runs one recorded delivery at a time so that a raising handler leaves the
// others recorded. A thread that runs no handlers leaves them all recorded.
void run_signal_handlers() {
  if (!kest_runs_signal_handlers()) return;
  if (kest_signals_are_pending.exchange(0, std::memory_order_acq_rel) == 0) return;
  for (int s = 1; s < SIGNAL_LIMIT; s++) {
    for (;;) {
      int n = g_signal_count[s].load(std::memory_order_acquire);
      if (n == 0) break;
      if (!g_signal_count[s].compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) continue;
      pthread_mutex_lock(&g_handlers_mutex);
      value h = g_handlers[s];
      pthread_mutex_unlock(&g_handlers_mutex);
      if (!kest_is_block(h)) continue;  // handler removed after the delivery
      value r = kest_callback_exn(h, kest_value_of_int(s));
      if (kest_is_exception_result(r)) {
        // The deliveries still recorded stay pending, as from the C handler.
        kest_signals_are_pending.store(1, std::memory_order_release);
        raise_interrupt_everywhere();
        kest_raise(kest_exception_of_result(r));
      }
    }
  }
}
}  // namespace

void raise_interrupt(kest_domain_state* st) { st->interrupt_pending.store(1, std::memory_order_seq_cst); }

void kest_handle_interrupts(void) {
  // kest_poll's slow path: a thread that does not hold the runtime reads a
  // flag raised for good, so that it is refused here and not on its fast path.
  kest_domain_state* st = state_of_holder("kest_poll");
  // An exchange, not a store: reading the requester's raise (acquire) is what
  // makes the epoch it published before raising visible below.
  st->interrupt_pending.exchange(0, std::memory_order_acq_rel);
  if (stw_needs(st)) stw_participate(st);
  if (st->requested_external_interrupt.load(std::memory_order_acquire) != 0)
    kest_domain_external_interrupt_hook();
  kest_process_pending_actions();
}

void kest_interrupt_self(void) {
  kest_domain_state* st = kest_state;
  if (st == nullptr) outside_every_domain("kest_interrupt_self");
  raise_interrupt(st);
  bt_wake(st, true);
}

void kest_install_signal_handler(int signo, value handler) {
  // The handler is a value stored where the collector reads it.
  state_of_holder("kest_install_signal_handler");
  if (signo <= 0 || signo >= SIGNAL_LIMIT || signo == SIGKILL || signo == SIGSTOP)
    kest_invalid_argument("kest_install_signal_handler: bad signal number");
  pthread_mutex_lock(&g_handlers_mutex);
  if (!g_handlers_rooted) {
    for (int s = 0; s < SIGNAL_LIMIT; s++) {
      g_handlers[s] = kest_unit;
      kest_register_global_root(&g_handlers[s]);
    }
    g_handlers_rooted = true;
  }
  g_handlers[signo] = handler;
  pthread_mutex_unlock(&g_handlers_mutex);
  signal_watch_start();
  struct sigaction sa {};
  sa.sa_handler = record_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_ONSTACK;
  if (sigaction(signo, &sa, nullptr) != 0) kest_check_error(errno, "kest_install_signal_handler");
}

void kest_remove_signal_handler(int signo) {
  if (signo <= 0 || signo >= SIGNAL_LIMIT) kest_invalid_argument("kest_remove_signal_handler: bad signal number");
  signal(signo, SIG_DFL);
  pthread_mutex_lock(&g_handlers_mutex);
  if (g_handlers_rooted) g_handlers[signo] = kest_unit;
  pthread_mutex_unlock(&g_handlers_mutex);
}


void kest_set_action_pending(kest_domain_state* st) {
  st->priv->action_pending.store(1, std::memory_order_release);
  raise_interrupt(st);
}

void kest_process_pending_actions(void) {
  kest_domain_state* st = state_of_holder("kest_process_pending_actions");
  st->priv->action_pending.store(0, std::memory_order_relaxed);
  if (stw_needs(st)) stw_participate(st);
  run_signal_handlers();
  kest_pending_actions_hook();
}

void kest_request_actions(int domain_id) {
  if (domain_id < 0 || domain_id >= g_domain_slots) return;
  kest_set_action_pending(g_domain_states[domain_id]);
}

// Deliveries recorded before the fork were the parent's signals: like the
// kernel's pending set, the child starts with none. kest_fork keeps signals
// blocked until this has run, so one sent to the child itself is not lost.
void signals_reinit_after_fork(void) {
  pthread_mutex_init(&g_handlers_mutex, nullptr);
  for (int s = 0; s < SIGNAL_LIMIT; s++) g_signal_count[s].store(0, std::memory_order_relaxed);
  kest_signals_are_pending.store(0, std::memory_order_relaxed);
}
