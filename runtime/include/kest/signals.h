/// @file
/// Blocking sections, safepoints, interrupts and signals.
///
/// A thread that holds its domain's runtime gives it up around anything that
/// may wait (a blocking section) and reaches safepoints often enough that
/// collections, interrupts and signal handlers are not held up.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <stdint.h>

#include <atomic>

#include "kest/domain.h"
#include "kest/fail.h"

#pragma GCC visibility push(default)  // the exported API

// ---- blocking sections --------------------------------------------------
/// @name Blocking sections
/// Around a blocking call: the caller gives its domain's runtime up, so that
/// the domain's other threads run and collections go on without it, and
/// touches no heap value until it leaves (values it needs afterwards stay
/// rooted). Enter and leave pair up in the same thread, and both keep errno.
/// With the thread library, leaving waits for the runtime like any thread.
/// Either call from a thread bound to no domain (a native thread that did
/// not register) is a fatal error naming it, and so is entering from a
/// thread that does not hold the runtime (entering twice) or leaving from
/// one that holds it (leaving a section not entered), with or without the
/// thread library.
/// @{

/// Gives the runtime up. A safepoint: entering first runs pending actions
/// (a queued interrupt of the caller, or a signal handler's exception, is
/// raised from here, before the runtime is given up), then the enter hook;
/// if a signal arrived meanwhile it takes the runtime back and repeats.
/// @caller holds the runtime. @raises a queued interrupt (Thread.Interrupted,
/// or what the interrupter passed); what a pending signal handler raises
/// (the caller then still holds the runtime).
/// @blocks for pending actions (a collection to take part in, handlers).
void kest_enter_blocking_section(void);
/// Takes the runtime back: runs the leave hook and, if signals are pending,
/// marks the action pending so that the next safepoint runs their handlers.
/// @caller a thread in a blocking section (its own enter). @raises nothing.
/// @blocks until the domain's runtime is free (and a service of the bt thread
/// in progress is over).
void kest_leave_blocking_section(void);
/// Runs the enter hook only: no pending actions, so it never raises.
/// @caller holds the runtime. @raises nothing. @blocks never.
void kest_enter_blocking_section_no_pending(void);

/// Scoped form: kest_blocking_section section; ... leaves on scope exit.
/// @caller holds the runtime when it is made. @raises from the constructor
/// what kest_enter_blocking_section raises: a queued interrupt, or what a
/// pending signal handler raises (a safepoint).
class kest_blocking_section {
 public:
  /// kest_enter_blocking_section.
  kest_blocking_section() { kest_enter_blocking_section(); }
  /// kest_leave_blocking_section.
  ~kest_blocking_section() { kest_leave_blocking_section(); }
  kest_blocking_section(const kest_blocking_section&) = delete;
  kest_blocking_section& operator=(const kest_blocking_section&) = delete;
};
/// @}

/// @name Blocking calls that can be cut short
/// A blocking call run outside the runtime, with a way to make it return
/// early: an interrupt of the calling thread (the thread library's), or a
/// signal when asked for, calls @p unblock from the interrupting thread (or
/// the signal watcher), at most once per interrupt or signal, and never once
/// @p fn has returned and the call is over. Without the thread library
/// nothing interrupts, and the call is a blocking section around @p fn.
/// @{

/// Flags of kest_blocking_call.
enum : unsigned {
  /// A signal with a language-level handler also calls @p unblock (once per
  /// signal recorded) when the caller runs signal handlers
  /// (kest_runs_signal_handlers: domain 0's first thread, by default), so
  /// that its handler runs without waiting for @p fn.
  KEST_BLOCKING_CALL_ON_SIGNAL = 1
};

/// The signal the ready-made unblocking function sends. Its handler does
/// nothing and is installed without SA_RESTART the first time the function
/// is used, so a blocking system call interrupted by it returns EINTR; a
/// program that uses kest_unblock_eintr leaves this signal to it.
constexpr int KEST_UNBLOCK_SIGNAL = SIGURG;

/// Runs @p fn(@p arg) with the runtime given up (as a blocking section)
/// and returns what it returned, with its errno. Pending actions run first
/// (what a signal handler raises is raised before @p fn runs); when an
/// interrupt of the caller is queued already, or (with
/// KEST_BLOCKING_CALL_ON_SIGNAL) a signal is recorded whose handler has not
/// run, @p fn is not called. A call
/// cut short, that is one whose @p fn returned -1 with errno EINTR (what
/// @p unblock makes it do) or was not called, runs the pending actions once
/// the runtime is taken back: an interrupt that came meanwhile is raised
/// there, and pending signal handlers run. A call whose @p fn returned
/// anything else completed: its result is returned, and an interrupt or a
/// signal that came meanwhile is raised at the caller's next safepoint.
/// @param unblock null for none: then only the rest applies. The ready-made
///   kest_unblock_eintr with a null @p unblock_arg cuts a blocking system
///   call of @p fn short with EINTR; any other function is called with
///   @p unblock_arg and must return promptly (write to a pipe or an
///   eventfd that @p fn polls, say), from another thread.
/// @param flags KEST_BLOCKING_CALL_* bits.
/// @caller holds the runtime (from a thread that does not, a fatal error
/// naming the call, as is a null @p fn or kest_unblock_eintr with a non-null
/// @p unblock_arg). @raises what a pending signal handler raises,
/// before @p fn runs or once a call is cut short; a queued interrupt, then
/// too (a safepoint). @blocks as long as @p fn does.
intptr_t kest_blocking_call(intptr_t (*fn)(void* arg), void* arg, void (*unblock)(void* unblock_arg),
                            void* unblock_arg, unsigned flags = 0);
/// The ready-made unblocking function: sends KEST_UNBLOCK_SIGNAL to the
/// thread in the call, and again every few milliseconds until the call is
/// over (a signal that lands just before the system call begins is lost).
/// Pass it to kest_blocking_call with a null @p unblock_arg: the call gives
/// it its own record.
/// @caller kest_blocking_call's interrupter. @raises nothing.
/// @blocks briefly on the watcher's lock.
void kest_unblock_eintr(void* call);
/// @}

/// @name Runtime hooks
/// Hook variables (plain: stored once while one domain runs, before any thread
/// that calls them is started). The thread library replaces all three.
/// @{

/// Gives the runtime up. Default: tells the bt thread and releases the domain
/// lock.
extern void (*kest_enter_blocking_section_hook)(void);
/// Takes the runtime back. Default: switches the bt thread back and takes the
/// domain lock.
extern void (*kest_leave_blocking_section_hook)(void);
/// Run at a safepoint (and by the bt thread) when requested_external_interrupt
/// is set. Default: does nothing.
extern void (*kest_domain_external_interrupt_hook)(void);
/// Run last by kest_process_pending_actions, in the runtime's holder (never
/// in a bt thread); may raise. The thread library raises a thread's
/// interrupts here. Default: does nothing.
extern void (*kest_pending_actions_hook)(void);
/// Run by the signal watcher, outside any runtime, after signals were
/// recorded: the thread library ends the waits that want signals. Default:
/// does nothing. Atomic, unlike the other hooks: the watcher runs from the
/// runtime's start, so it reads the hook while it may be stored (release
/// stores, acquire loads).
extern std::atomic<void (*)(void)> kest_signal_wake_hook;
/// Run by kest_blocking_call outside the runtime before @p fn: registers
/// @p unblock (with @p arg) as what ends the caller's call; returns non-zero
/// when an interrupt is queued already (then @p fn is not called). Default:
/// registers nothing, returns 0.
extern int (*kest_blocking_call_begin_hook)(void (*unblock)(void*), void* arg, unsigned flags);
/// Run by kest_blocking_call outside the runtime once @p fn has returned:
/// unregisters, waiting for a call of the unblocking function under way.
/// Default: does nothing.
extern void (*kest_blocking_call_end_hook)(void);
/// @}

// ---- safepoints ---------------------------------------------------------
/// Slow path of kest_poll: takes part in a pending collection, runs the
/// external-interrupt hook if requested, then pending actions.
/// @caller holds the runtime. @raises a queued interrupt; what a signal
/// handler raises.
/// @blocks for a collection in progress; the hook may switch threads.
void kest_handle_interrupts(void);

/// The safepoint for long-running language code. With nothing pending it costs
/// one acquire load.
/// @caller holds the runtime; a thread that does not (one in a blocking
/// section, or bound to no domain: a native thread that did not register) is
/// a fatal error naming kest_poll, found on the slow path: such a thread's
/// flag is raised for good.
/// @raises a queued interrupt; what a signal handler raises.
/// @blocks as kest_handle_interrupts, when something is pending.
inline void kest_poll(void) {
  // A thread of no domain finds its flag raised too: the slow path tells it
  // from one with work pending.
  if (kest_safepoint_flag->load(std::memory_order_acquire) != 0) kest_handle_interrupts();
}

/// Makes the caller's domain run the external-interrupt handling soon: raises
/// its safepoint flag and wakes its bt thread. Callable from any thread bound
/// to the domain (the tick thread); requested_external_interrupt is left as is.
/// @caller any thread bound to the domain, holding its runtime or not.
/// @raises nothing. @blocks briefly on the bt thread's mutex.
void kest_interrupt_self(void);

// ---- signals and pending actions ----------------------------------------
/// @name Where signal handlers run
/// By default the language handlers of signals run in one thread only: the
/// first thread of domain 0 (the one that called kest_runtime_init, the
/// program's main thread; in the child of kest_fork the thread that forked).
/// So a handler that raises ends what that thread waits in (a join, a lock,
/// a queue, a sleep: the waits of the thread library and the thread module,
/// and kest_domain_join), and never ends another thread that happened to
/// reach a safepoint first. Other threads, and other domains, never run them
/// (a handler reaches them through shared values or by interrupting their
/// threads); a program that wants them run by whichever thread holding a
/// runtime reaches a safepoint first chooses KEST_SIGNALS_TO_ANY_THREAD.
/// @{

/// The choices of kest_set_signal_delivery.
enum : int {
  KEST_SIGNALS_TO_FIRST_THREAD = 0,  ///< domain 0's first thread only (the default)
  KEST_SIGNALS_TO_ANY_THREAD = 1,    ///< whichever thread holding a runtime gets there first
};
/// Chooses where handlers run from now on. A wait that has begun is woken
/// for signals as the choice it began with says, and ends for one only if
/// its thread runs handlers when it wakes.
/// @return 0, or EINVAL (nothing changes) for another value.
/// @caller any thread, at any time. @raises nothing. @blocks never.
int kest_set_signal_delivery(int where);
/// The choice in force. @caller any thread. @raises nothing. @blocks never.
int kest_signal_delivery(void);
/// Non-zero in domain 0's first thread. Written by kest_runtime_init and the
/// fork child, each in that thread.
extern __thread int kest_is_signal_thread;
/// Non-zero while kest_set_signal_delivery chose KEST_SIGNALS_TO_ANY_THREAD.
extern std::atomic<int> kest_signals_to_any_thread;
/// Whether the calling thread runs signal handlers. Inline: asked only once
/// a signal is pending.
/// @caller any thread. @raises nothing. @blocks never.
inline int kest_runs_signal_handlers(void) {
  return kest_is_signal_thread != 0 || kest_signals_to_any_thread.load(std::memory_order_relaxed) != 0;
}
/// @}

/// Installs a language-level handler (a closure called with the signal number
/// as an integer) for @p signo. The C handler only records the signal; the
/// handler runs at a later safepoint of a thread that holds a runtime and
/// runs signal handlers (kest_runs_signal_handlers), once per delivery
/// recorded.
/// @caller holds the runtime.
/// @raises InvalidArgument for a bad signal number (or SIGKILL, SIGSTOP);
/// SystemError "kest_install_signal_handler: ..." when sigaction refuses.
/// @blocks briefly on the handler table's lock.
void kest_install_signal_handler(int signo, value handler);
/// Restores the default disposition of @p signo and drops its handler.
/// @caller holds the runtime. @raises InvalidArgument for a bad signal
/// number. @blocks briefly on the handler table's lock.
void kest_remove_signal_handler(int signo);
/// Non-zero when recorded signals wait for their handlers, whichever thread
/// runs them (set by the C handler, cleared by whoever runs them).
extern std::atomic<int> kest_signals_are_pending;
/// Whether recorded signals wait for handlers that the calling thread runs
/// (kest_runs_signal_handlers): what a thread asks to decide whether to stop
/// for them. Inline: every switch asks; with nothing pending it costs one
/// load.
/// @caller any thread. @raises nothing. @blocks never.
inline int kest_check_pending_signals(void) {
  return kest_signals_are_pending.load(std::memory_order_acquire) != 0 && kest_runs_signal_handlers() != 0;
}
/// Makes @p state's domain run pending actions at its next safepoint.
/// @caller any thread. @raises nothing. @blocks never.
void kest_set_action_pending(kest_domain_state* state);
/// Makes domain @p domain_id run pending actions at its next safepoint (as
/// kest_set_action_pending on that domain's state).
/// @caller any thread; @p domain_id is a slot of the runtime (others are
/// ignored). @raises nothing. @blocks never.
void kest_request_actions(int domain_id);
/// Runs what is pending now: collection participation, signal handlers, then
/// kest_pending_actions_hook.
/// @caller holds the runtime. @raises what a handler raised (the remaining
/// signals stay recorded); with the thread library, a queued interrupt (the
/// hook's). @blocks for a collection in progress and as long
/// as the handlers run.
void kest_process_pending_actions(void);

/// Every signal blocked in the calling thread for the scope: around a thread
/// start (the new thread inherits the mask, so no handler ever runs in a
/// helper thread) or a fork. Inline, so that the calls are the caller's own.
class kest_all_signals_blocked {
 public:
  /// Blocks every signal; error() tells whether that failed (the mask is then
  /// as it was).
  /// @param who names the caller in the fatal error of a failed restore.
  explicit kest_all_signals_blocked(const char* who) : who_(who) {
    sigset_t all;
    sigfillset(&all);
    error_ = pthread_sigmask(SIG_BLOCK, &all, &old_);
  }
  /// Restores the mask the thread had. That cannot fail but in a broken C
  /// library; if it did, the thread would go on with every signal blocked,
  /// so the process ends with a fatal error naming `who` instead.
  ~kest_all_signals_blocked() {
    if (error_ != 0) return;
    if (int rc = pthread_sigmask(SIG_SETMASK, &old_, nullptr); rc != 0) {
      char buffer[256];
      kest_fatal_error("%s: cannot restore the caller's signal mask: %s", who_,
                       kest_strerror(rc, buffer, sizeof buffer));
    }
  }
  /// 0, or pthread_sigmask's error when blocking failed.
  int error() const { return error_; }
  kest_all_signals_blocked(const kest_all_signals_blocked&) = delete;
  kest_all_signals_blocked& operator=(const kest_all_signals_blocked&) = delete;

 private:
  const char* who_;
  sigset_t old_;
  int error_;
};

#pragma GCC visibility pop
