// Blocking sections, safepoints, interrupts and signals.
#pragma once

#include <atomic>

#include "kest/domain.h"

#pragma GCC visibility push(default)  // the exported API

// ---- blocking sections --------------------------------------------------
// Around a blocking call: the caller gives its domain's runtime up and must
// touch no heap value until it leaves. Entering first runs pending actions (a
// signal handler's exception is raised from here, before the runtime is given
// up), then the enter hook; if a signal arrived meanwhile it leaves and
// repeats. Leaving runs the leave hook and, if signals are pending, marks the
// action pending. Both keep errno.
void kest_enter_blocking_section(void);
void kest_leave_blocking_section(void);
// Runs the enter hook only: no pending actions, so it never raises.
void kest_enter_blocking_section_no_pending(void);

// Scoped form: kest_blocking_section section; ... leaves on scope exit.
class kest_blocking_section {
 public:
  kest_blocking_section() { kest_enter_blocking_section(); }
  ~kest_blocking_section() { kest_leave_blocking_section(); }
  kest_blocking_section(const kest_blocking_section&) = delete;
  kest_blocking_section& operator=(const kest_blocking_section&) = delete;
};

// Hook variables (plain: stored once while one domain runs, before any thread
// that calls them is started). Defaults: enter tells the bt thread and
// releases the domain lock; leave switches the bt thread back and takes it.
extern void (*kest_enter_blocking_section_hook)(void);
extern void (*kest_leave_blocking_section_hook)(void);
// Run at a safepoint (and by the bt thread) when requested_external_interrupt
// is set. Default: does nothing.
extern void (*kest_domain_external_interrupt_hook)(void);

// ---- safepoints ---------------------------------------------------------
// Slow path of kest_poll: takes part in a pending collection, runs the
// external-interrupt hook if requested, then pending actions (signal handlers
// may raise).
void kest_handle_interrupts(void);

// The safepoint for long-running language code. With nothing pending it costs
// one acquire load.
inline void kest_poll(void) {
  if (kest_state->interrupt_pending.load(std::memory_order_acquire) != 0) kest_handle_interrupts();
}

// Makes the caller's domain run the external-interrupt handling soon: raises
// its interrupt flag and wakes its bt thread. Callable from any thread bound
// to the domain (the tick thread); requested_external_interrupt is left as is.
void kest_interrupt_self(void);

// ---- signals and pending actions ----------------------------------------
// Installs a language-level handler (a closure called with the signal number
// as an integer) for `signo`. The C handler only records the signal; the
// handler runs at a later safepoint, in a thread that holds a domain's
// runtime, once per delivery recorded.
void kest_install_signal_handler(int signo, value handler);
// Restores the default disposition.
void kest_remove_signal_handler(int signo);
// Non-zero when recorded signals wait for their handlers (set by the C
// handler, cleared by whoever runs them). Inline: every switch asks.
extern std::atomic<int> kest_signals_are_pending;
inline int kest_check_pending_signals(void) {
  return kest_signals_are_pending.load(std::memory_order_acquire) != 0;
}
// Makes `state`'s domain run pending actions at its next safepoint.
void kest_set_action_pending(kest_domain_state* state);
// Runs what is pending now: collection participation and signal handlers.
// Raises what a handler raised (the remaining signals stay recorded).
void kest_process_pending_actions(void);

#pragma GCC visibility pop
