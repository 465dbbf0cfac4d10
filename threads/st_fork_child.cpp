// The library in the child of a fork: only the forking thread survives, and
// every lock and condition variable is re-made in place.
#include "st_stubs.h"

#include "st_holder_backtrace.h"
#include "st_thread_events.h"
#include "st_trace.h"

namespace {
// The host's at-fork hook the library's replaced, and the hook of the layer
// above (kest_thread_set_fork_child_hook).
void (*prev_atfork_hook)(void) = nullptr;
std::atomic<kest_thread_fork_child_fn> fork_child_hook{nullptr};

// The library's own state in a fork child: the host is whole again and the
// forking thread holds the domain lock. Only that thread exists, and every
// mutex and condition variable of the library is a copy that may be held
// by, or count as waiters, threads that do not exist. Such a copy is never
// used nor destroyed in the child (destroying a condition variable waits for
// its waiters, and those never come): each is re-made in place. A thread
// that did not survive the fork is ended in the child: its status is
// triggered, so that a join of it returns at once instead of waiting for
// ever, and it reads ended, "did not survive the fork".
void reinit_own_state_after_fork(void)
    KEST_NO_LOCK_ANALYSIS("fork child: one thread exists; it re-makes the master lock and holds it at the end") {
  kest_thread_table& entry = caller_entry();
  kest_thread_t active = entry.active_thread;
  // The other records' system threads do not exist in the child. Their
  // signal stacks belonged to those threads and are not released.
  kest_thread_t th = active->next;
  while (th != active) {
    kest_thread_t next = th->next;
    // Its state cell lives on in the descriptor's status: it reads what
    // became of the thread, never the wait it was in in the parent (the
    // child's objects have forgotten that waiter). The status's lock is a
    // copy, re-made below: the latch is set without it.
    if (th->state != nullptr) {
      th->state->blocked_in.store(KEST_THREAD_LOST_IN_FORK, std::memory_order_relaxed);
      th->state->state.store(KEST_THREAD_STATE_ENDED, std::memory_order_relaxed);
      th->state->joining = nullptr;  // its join is over with it
      threadstatus_event(kest_field(th->descr, KEST_DESCR_STATUS))->status = true;
    }
    if (th->interrupts != nullptr) interrupts_drop_in_fork_child(th->interrupts);
    kest_thread_free_info(th);
    th = next;
  }
  active->next = active;
  active->prev = active;
  // The forking thread is the child's first thread, as it is the child
  // process's: the record of the parent's first thread, if another, is gone.
  entry.first_thread = active;
  active->state->native_id.store(thread_os_id(), std::memory_order_relaxed);
  publish_holder(entry, active);
  // The forking thread is the child's only thread of the library.
  live_threads_restart_in_fork_child();

  // A fresh mutex and condition variable, held by the forking thread; `init`
  // cleared so that st_masterlock_init makes them anew rather than keeping
  // the copies.
  entry.thread_lock.init = false;
  if (st_masterlock_init(&entry.thread_lock) != 0)
    kest_fatal_error("Unix.fork: failed to reinitialize master lock");
  // The same for every termination status: a collection would otherwise wait
  // for ever in destroying one that a thread of the parent waited on.
  if (st_events_reinit_after_fork() != 0)
    kest_fatal_error("Unix.fork: failed to reinitialize termination events");
  join_graph_after_fork();
  // Hooks stay added in the child; calls under way were the parent's.
  thread_events_after_fork();
  trace_after_fork();
  holder_backtrace_after_fork();

  // No tick thread exists in the child: the next creation must start one,
  // and cleanup must not join a thread of the parent. The sleeper's mutex is
  // a copy that the parent's tick thread may hold: the next creation re-makes
  // it (and clears the stop request).
  entry.tick_thread_running = 0;
  entry.tick_sleeper.init = false;
}
}  // namespace

void install_fork_hook(void) {
  // Once, from a thread that holds its domain's master lock (the hook
  // variable is read only in a fork child, where no other thread is).
  static const bool installed = [] {
    prev_atfork_hook = kest_atfork_hook;
    kest_atfork_hook = kest_thread_reinitialize;
    return true;
  }();
  (void)installed;
}

// The fork child's order, the one place it is written: each step works on
// the state the steps before it made whole. The host's own state (done
// before this hook runs: runtime/fork.cpp), the library's own, the host hook
// this one replaced, the layer above's (the module's: module/kit_blocks.cpp).
// init_test.cpp and domain_fork_test.cpp show it.
void kest_thread_reinitialize(void) {
  // Acquire: seq_cst store of initialization; in the child only this thread
  // runs, but a hook set before initialization brings the library here too.
  if (threads_initialized.load(std::memory_order_acquire)) reinit_own_state_after_fork();
  if (prev_atfork_hook != nullptr) prev_atfork_hook();
  if (kest_thread_fork_child_fn hook = fork_child_hook.load(std::memory_order_acquire)) hook();
}

kest_thread_fork_child_fn kest_thread_set_fork_child_hook(kest_thread_fork_child_fn hook) {
  install_fork_hook();
  return fork_child_hook.exchange(hook, std::memory_order_acq_rel);
}
