/// @file
/// Domains: runtime parameters, the domain state record, spawning and joining,
/// the domain lock and the bt thread.
///
/// Each domain has one state record, reached through the thread-local
/// kest_state of every system thread bound to it, one domain lock (a mutex held
/// by whoever runs the domain's runtime) and one bt thread: the domain's
/// background thread, a host thread (named kest-bt-N) that takes part in
/// collections and interrupt handling for the domain while nobody holds its
/// runtime.
#pragma once

#include <atomic>
#include <cstdint>

#include "kest/heap.h"
#include "kest/lock_annotations.h"
#include "kest/value.h"

#pragma GCC visibility push(default)  // the exported API

struct kest_stack;
struct kest_c_stack_link;
struct kest_exn_context;
struct kest_backtrace_slot;
struct kest_domain_private;

/// The caller's domain's lock (see "The domain lock" below), as lock
/// annotations name it: a role, never defined. Functions that need it held
/// say KEST_REQUIRES(kest_domain_lock).
extern kest_lock_role kest_domain_lock;

// ---- parameters ---------------------------------------------------------
/// Parameters of the runtime, fixed by kest_runtime_init.
struct kest_runtime_params {
  int max_domains;              ///< domain slots (default 16, at most 128)
  uintptr_t init_stack_wsize;   ///< words of a new language stack (default 1024)
  uintptr_t gc_threshold_words; ///< words a domain allocates before it collects
  int backtraces;               ///< record backtraces in new domains
  /// Print runtime warnings. KEST_RUNTIME_WARNINGS=1 (or 0) in the
  /// environment turns them on (or off) whatever this says.
  int runtime_warnings;
  /// The heap checking mode (kest/value.h): freed blocks are marked and
  /// filled, and the accessors stop at them. KEST_GC_CHECK=1 (or 0) in the
  /// environment turns it on (or off) whatever this says.
  int gc_check;
};
/// The most domain slots a runtime can have.
constexpr int KEST_DOMAINS_LIMIT = 128;
/// The parameters in force: defaults until kest_runtime_init copies the caller's.
extern const kest_runtime_params* kest_params;
/// The default parameters, to adjust before kest_runtime_init.
/// @caller any thread. @raises nothing. @blocks never.
kest_runtime_params kest_default_params(void);

/// Makes the calling system thread the first thread of domain 0: creates the
/// domain's state record, takes its domain lock and starts its bt thread. The
/// caller holds domain 0's runtime on return.
/// @param params null for the defaults; copied.
/// @caller one system thread, once, before any other call of the runtime; a
/// second call, or a max_domains outside 1..KEST_DOMAINS_LIMIT, is a fatal
/// error, and so is memory running out here.
/// @raises nothing. @blocks never.
void kest_runtime_init(const kest_runtime_params* params /* null: defaults */) KEST_ACQUIRE(kest_domain_lock);
/// As kest_runtime_init, with a status where it ends the process on a call
/// that can be told it was refused (what the C interface, kest/native.h,
/// returns).
/// @return 0, the caller holding domain 0's runtime; EALREADY when the
///   runtime is initialized already, EINVAL when max_domains is outside
///   1..KEST_DOMAINS_LIMIT (nothing changed in either case). Memory running
///   out here is still a fatal error.
/// @caller any system thread. @raises nothing. @blocks never.
int kest_runtime_try_init(const kest_runtime_params* params /* null: defaults */);

// ---- the domain state record --------------------------------------------
/// The running thread's share of the runtime. The fields up to
/// `external_raise` are the ones a thread library moves between threads; the
/// host's own fields follow. Unless a field says otherwise, only the thread
/// that holds the domain's runtime touches it.
struct kest_domain_state {
  int32_t id;                      ///< the domain's slot; never changes
  kest_stack* current_stack;       ///< language stack of the running thread
  void* exn_handler;               ///< innermost language handler (a kest_exn_context)
  kest_c_stack_link* c_stack;      ///< innermost native-to-language call
  value* gc_regs_buckets;          ///< chain of register spill buckets owned by the thread
  value* gc_regs;                  ///< live register spill area, or null
  kest_root_frame* local_roots;    ///< innermost local-root frame
  intptr_t backtrace_pos;          ///< entries recorded in backtrace_buffer
  int backtrace_active;            ///< record backtraces on raise
  kest_backtrace_slot* backtrace_buffer;  ///< made on first use
  value backtrace_last_exn;        ///< a root of the collector
  /// Set to 1 (release) by whoever requests an external interrupt, consumed by
  /// the external-interrupt hook.
  std::atomic<uintptr_t> requested_external_interrupt;
  intptr_t trap_sp_off;            ///< language-stack depth at the innermost handler
  intptr_t trap_barrier_off;       ///< language-stack depth at the innermost callback
  kest_exn_context* external_raise;  ///< innermost native handler; null: none

  // ---- host's own ----
  /// Non-zero when the domain has something to handle at its next safepoint
  /// (collection, external interrupt, signal, pending action). Raised with
  /// release stores by requesters; kest_poll reads it with one acquire load.
  std::atomic<uintptr_t> interrupt_pending;
  /// The bt thread's mode: KEST_BT_IN_BLOCKING while nobody holds the runtime.
  /// Written by the thread that gives the runtime up or takes it back.
  std::atomic<int> bt_mode;
  kest_domain_private* priv;  ///< the host's private part (opaque)
};
/// Modes of a domain's bt thread (kest_domain_state::bt_mode).
enum : int {
  KEST_BT_IN_LANGUAGE = 0,  ///< a thread holds the runtime; the bt thread idles
  KEST_BT_IN_BLOCKING = 1,  ///< nobody holds it; the bt thread serves the domain
};

/// The calling system thread's domain state record, or null for a thread
/// bound to no domain. __thread rather than thread_local: it never needs a
/// dynamic initializer, so other libraries read it with a plain TLS load
/// instead of a wrapper call.
extern __thread kest_domain_state* kest_state;
/// The calling system thread's safepoint flag: while it holds its domain's
/// runtime, the domain's `interrupt_pending`; otherwise (bound to no domain,
/// or outside the runtime, in a blocking section) a flag that is always
/// raised, so that kest_poll's one load sends such a thread to the slow path,
/// which ends the process naming the call and the rule. Changes as the thread
/// takes its domain's lock and gives it up.
extern __thread const std::atomic<uintptr_t>* kest_safepoint_flag;

/// Binds the calling system thread to domain @p id (sets kest_state). The
/// thread does not hold the domain's runtime afterwards.
/// @caller any system thread that holds no runtime; a slot outside the
/// runtime's is a fatal error. @raises nothing. @blocks never.
void kest_init_domain_self(int id);

/// Domains counted from the moment they are spawned until after their stop hook
/// has run. Read with acquire loads.
extern std::atomic<int> kest_num_domains_running;

/// Spawns a domain that runs @p clos applied to unit in a system thread of its
/// own, and returns its handle (a custom block). The new domain has its own
/// runtime, domain lock and bt thread; it runs the initialize hook first.
/// @caller holds the runtime.
/// @raises InvalidArgument "kest_domain_spawn: not a closure";
/// Failure "kest_domain_spawn: no free domain slot ..." when every
/// slot is taken; SystemError "kest_domain_spawn: ..." when the domain's
/// system thread or bt thread cannot be started, or its language stack or
/// profiler state cannot be made (the slot is free again); OutOfMemory.
/// @blocks allocates (a safepoint for collections); does not wait for the
/// domain to start.
value kest_domain_spawn(value clos);
/// Waits for the domain of @p handle to finish and returns the closure's
/// result, or raises its exception.
/// @caller holds the runtime; it gives the runtime up while it waits.
/// @raises InvalidArgument "kest_domain_join: not a domain handle";
/// Failure "kest_domain_join: this domain was already joined" on a
/// second join of the same handle; the domain's exception; a queued
/// interrupt of the caller, or what a pending signal handler raises, as the
/// wait begins, and in domain 0's first thread, where signal handlers run,
/// while it waits (the join may then be retried).
/// @blocks until the domain ends, in a blocking section.
value kest_domain_join(value handle);

/// @name Domain hooks
/// Hooks run by the host, no arguments; defaults do nothing. Stored while one
/// domain runs, before any domain they concern is spawned.
/// @{

/// In the first thread of every spawned domain, holding its runtime, before the
/// closure. If it raises, the domain ends with that exception and the stop hook
/// is not run (the domain was never set up).
extern void (*kest_domain_initialize_hook)(void);
/// In the same thread after the closure returned, still counted running. What
/// it raises becomes the domain's outcome.
extern void (*kest_domain_stop_hook)(void);
/// @}

// ---- the domain lock ----------------------------------------------------
/// @name The domain lock
/// A mutex per domain, held by whoever runs the domain's runtime. A thread
/// library that moves the runtime between threads takes and gives it through
/// these; embedders use blocking sections instead.
/// @{

/// Takes the caller's domain's lock.
/// @caller a thread bound to a domain, not holding that lock.
/// @raises nothing. @blocks until the lock is free.
void kest_acquire_domain_lock(void) KEST_ACQUIRE(kest_domain_lock);
/// Gives the caller's domain's lock up.
/// @caller the system thread that acquired it. @raises nothing.
/// @blocks never.
void kest_release_domain_lock(void) KEST_RELEASE(kest_domain_lock);
/// Whether the calling thread holds its domain's lock (for assertions).
/// @caller a thread bound to a domain. @raises nothing. @blocks never.
bool kest_domain_lock_is_mine(void);
/// @}

// ---- the bt thread ------------------------------------------------------
/// @name The bt thread
/// Calls a thread library makes as the runtime changes hands. "Vorn" is the
/// runtime's own word for running language code: a domain is "in vorn"
/// while one of its threads holds its runtime, and the bt thread then idles;
/// exiting vorn hands the domain to the bt thread (its blocking-section
/// mode), entering it takes the domain back. C linkage, so that their names
/// stay what they are here (tests wrap them at link time).
/// @{
extern "C" {

/// Nobody will hold the caller's domain's runtime: the bt thread starts
/// servicing collections and interrupts for it.
/// @caller the thread giving the runtime up, before it releases the domain
/// lock. @raises nothing. @blocks briefly on the bt thread's mutex, when a
/// collection is owed.
void kest_bt_exit_vorn(void);
/// A thread takes the runtime back: the bt thread stops servicing (the caller
/// then takes the domain lock, waiting at most for a service in progress).
/// @caller the thread taking the runtime, before it takes the domain lock.
/// @raises nothing. @blocks never.
void kest_bt_enter_vorn(void);
/// Non-zero between kest_bt_exit_vorn and kest_bt_enter_vorn.
/// @caller a thread bound to the domain. @raises nothing. @blocks never.
int kest_bt_is_in_blocking_section(void);
}  // extern "C"
/// Non-zero in a bt thread.
extern __thread int kest_in_bt_thread;
/// Whether the calling thread is a bt thread. Inline: the interrupt hook asks
/// on every tick. @caller any thread. @raises nothing. @blocks never.
inline int kest_bt_is_self(void) { return kest_in_bt_thread; }
/// @}

#pragma GCC visibility pop
