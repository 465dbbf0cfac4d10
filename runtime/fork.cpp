// Fork. Only one domain may run: the child has a single system thread, the
// forking one, so every host lock another thread might have held is re-made
// in place, what the channels buffered and the signal deliveries recorded are
// dropped (they are the parent's), the domain lock is re-made held by the
// forking thread and the bt thread restarted (it only sleeps while the mode
// is "in language").
//
// Each layer re-makes only its own state: the host here, first, then the
// at-fork hook, through which the layers above rebuild on a host that is
// whole again (their order is kest_thread_reinitialize's, in
// threads/st_fork_child.cpp).
#include <errno.h>
#include <unistd.h>

#include "internal.h"

namespace {
void reinit_child() KEST_NO_LOCK_ANALYSIS("fork child: re-makes the domain lock and returns holding it") {
  kest_domain_state* st = kest_state;
  stw_reinit_after_fork();
  roots_reinit_after_fork();
  signals_reinit_after_fork();
  signal_watch_reinit_after_fork();
  channels_reinit_after_fork();
  domains_reinit_after_fork();
  for (int i = 0; i < g_domain_slots; i++) {
    kest_domain_private* p = g_domain_states[i]->priv;
    bt_reinit_after_fork(g_domain_states[i]);
    pthread_mutex_init(&p->trace_mutex, nullptr);
  }
  reset_domain_lock();
  kest_acquire_domain_lock();
  // The child's only thread is domain 0's first thread: it runs the signal
  // handlers.
  kest_is_signal_thread = 1;
  bt_start(st);
  kest_atfork_hook();
}
}  // namespace

pid_t kest_fork(void) {
  if (!kest_state || !kest_domain_lock_is_mine())
    kest_fatal_error("kest_fork: the caller does not hold its domain's runtime");
  // So that what the parent wrote before the fork comes out before the
  // child's output. A channel another thread is using is skipped, never
  // waited for: its owner may be blocked for good, and the child drops what
  // it holds (the parent writes it).
  flush_idle_channels();
  // Checked after the flush, which may give the runtime up (another thread
  // could spawn a domain meanwhile), and with nothing between it and the fork
  // that does.
  if (kest_num_domains_running.load(std::memory_order_acquire) != 1)
    kest_failwith("kest_fork: cannot fork while several domains are running");
  // The child forgets the deliveries the parent recorded; a signal sent to
  // the child before it has done so stays pending in the kernel until then
  // instead of being recorded and forgotten.
  kest_all_signals_blocked blocked("kest_fork");
  pid_t pid = fork();
  if (pid < 0) kest_check_error(errno, "kest_fork");
  if (pid == 0) reinit_child();
  return pid;
}
