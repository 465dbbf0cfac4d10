/// @file
/// kest-threads: preemptive system threads for kest programs.
///
/// Inside one domain, many system threads take turns running language code:
/// exactly one of them holds the domain's runtime at a time. Holding the
/// runtime means holding the domain's master lock, which this library keeps
/// (and, with it, the host's domain lock). A thread gives
/// the runtime up around blocking calls (blocking sections), when it yields,
/// and when the domain's tick thread, waking every switch interval (50 ms
/// unless set otherwise), asks it to let a waiting thread run.
///
/// The primitives are called from language code (the thread module,
/// kest/thread.h) by a thread that holds its domain's runtime; each takes and
/// returns values. The native functions are for embedders and native threads.
/// Every name here has C linkage, so C code and foreign-function interfaces
/// call them by the names shown; this header compiles as C and as C++.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
#include "kest/value.h"
#else
/// The host's tagged machine word (see kest/value.h).
typedef intptr_t value;
#endif

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/// The POSIX thread-specific-data key type.
typedef pthread_key_t st_tlskey;

/// In each system thread: that thread's record, or null for a thread the
/// library does not know. Created by the first kest_thread_initialize; set by
/// each thread for itself only.
extern st_tlskey kest_thread_key;

/// @name Primitives
/// Called from language code (the thread module) by a thread that holds its
/// domain's runtime, below a handler. A call from any other thread (one bound
/// to no domain, or a registered thread outside the runtime) ends the process
/// with a fatal error naming the operation and the rule: such a thread cannot
/// receive an exception. So does a call of kest_thread_new, kest_thread_self,
/// kest_thread_join or kest_thread_yield before kest_thread_initialize ("the
/// thread library is not initialized").
/// @{

/// Initializes the library; later calls return at once. Makes the thread
/// table and key, sets the caller's domain up (the caller becomes thread 0 of
/// its domain, holding the domain's master lock) and installs the library's
/// hooks into the host. Starts no thread.
/// @param unit ignored.
/// @return unit.
/// @caller holds the runtime, while exactly one domain runs.
/// @raises Failure when more than one domain runs; SystemError
/// "kest_thread_domain_initialize_hook: ..." when the domain's master lock
/// cannot be made; OutOfMemory when its record cannot. A failed call may be
/// retried. A table or key that cannot be made is a fatal error.
/// @blocks allocates (a safepoint for collections).
value kest_thread_initialize(value unit);

/// Writes the trace if it runs, then stops the caller's domain's tick thread
/// and waits for it to end. Threads keep running but are no longer preempted
/// until the next kest_thread_new starts a new tick thread.
/// @param unit ignored.
/// @return unit.
/// @caller holds the runtime, after kest_thread_initialize (before it, a
/// fatal error naming the call). @raises nothing.
/// @blocks until the trace is handed to be written (as kest_thread_trace_write
/// does) and the tick thread ends, holding the
/// runtime: the stop wakes the tick thread from its sleep, so the wait is not
/// one of the switch interval.
value kest_thread_cleanup(value unit);

/// Starts a language thread of the caller's domain that applies @p clos to
/// unit, and starts the domain's tick thread if none runs. The new thread
/// runs once the caller gives the runtime up (at the latest at the next
/// tick). It ends when the closure returns or raises; what the closure raises
/// is not reported here (the thread module reports it). It ends as cleanly
/// through pthread_exit or cancellation; the library's own waits (for the
/// runtime, in a join) are no cancellation points, so a cancellation acts at
/// the thread's own blocking calls.
/// @param clos a closure, kept alive by the new thread.
/// @return the new thread's descriptor.
/// @caller holds the runtime.
/// @raises InvalidArgument "Thread.create: not a closure" when @p clos is no
/// closure (nothing is started then); SystemError "Thread.create: ..." when the tick thread or the
/// system thread cannot be started; OutOfMemory when the thread's record or
/// stack cannot be made. With a debugger attached (kest_debugger_in_use) it
/// is a fatal error.
/// @blocks allocates (a safepoint for collections); does not wait for the
/// new thread.
value kest_thread_new(value clos);

/// The descriptor of the calling thread.
/// @param unit ignored.
/// @caller holds the runtime, after initialization. @raises nothing.
/// @blocks never.
value kest_thread_self(value unit);

/// The thread number of descriptor @p th, as a tagged integer: 0 for the
/// thread that initialized the library, then counting up across all domains.
/// @caller holds the runtime. @raises InvalidArgument "Thread.id: not a
/// thread descriptor" when @p th is not one. @blocks never.
value kest_thread_id(value th);

/// Whether @p v is a thread descriptor (as kest_thread_new and
/// kest_thread_self return): non-zero if so, 0 for any other value.
/// @caller holds the runtime. @raises nothing. @blocks never.
int kest_thread_is_descriptor(value v);

/// Waits for the thread of descriptor @p th to end. Returns at once for a
/// thread that has already ended; a thread may be joined any number of times.
/// @return unit.
/// @caller holds the runtime; it gives the runtime up while it waits (a
/// blocking section).
/// @raises InvalidArgument "Thread.join: not a thread descriptor" when @p th
/// is not one; Failure "Thread.join: a thread cannot join itself"; Failure
/// "Thread.join: thread N waits, through joins, for this thread (M) to end:
/// ..." when the join would close a cycle of untimed joins none of which an
/// interrupt queued for its thread is ending (raised before it waits);
/// Failure "Thread.join: the domain is stopping, ..." when @p th is the first
/// thread of the caller's domain and that domain stops (its first thread
/// waits for the caller to end first); SystemError "Thread.join: ..." when the wait
/// fails; a queued interrupt (the wait ends, the thread still joinable);
/// what a pending signal handler raises.
/// @blocks until the thread ends, then until the runtime is free.
value kest_thread_join(value th);

/// Runs pending actions (a safepoint), then lets another thread of the
/// domain run if one waits for the runtime.
/// @param unit ignored.
/// @return unit.
/// @caller holds the runtime. @raises a queued interrupt (Thread.Interrupted,
/// or what the interrupter passed); what a pending signal handler raises.
/// @blocks until the caller holds the runtime again; with nobody waiting it
/// returns at once.
value kest_thread_yield(value unit);

/// Prints "Thread N killed on uncaught exception E" for the calling thread to
/// standard error, then the domain's backtrace if backtraces are recorded,
/// and flushes it.
/// @param exn the exception.
/// @return unit.
/// @caller holds the runtime. @raises nothing. @blocks on standard error only.
value kest_thread_uncaught_exception(value exn);

/// Names the calling system thread as the OS shows it (the kernel keeps at
/// most 15 bytes). A refusal prints a runtime warning if warnings are on.
/// The whole name is kept for kest_thread_name, whatever the OS did.
/// @param name a string.
/// @return unit.
/// @caller holds the runtime. @raises InvalidArgument "Thread.set_name: not a
/// string" when @p name is no string; OutOfMemory when the name cannot be kept.
/// @blocks never.
value kest_set_current_thread_name(value name);

/// Ends the process with a fatal error naming @p operation and the rule
/// broken unless the calling thread may run language code now: bound to a
/// domain and holding that domain's runtime. The primitives check for
/// themselves; a thread module calls this before work of its own.
/// @caller any thread. @raises nothing. @blocks never.
void kest_thread_check_caller(const char* operation);

/// @}

/// @name Introspection
/// What a thread can learn about the threads of its domain and about any
/// descriptor, without stopping the threads it asks about. Each answer is a
/// snapshot: the thread may have moved on by the time the caller looks.
/// @{

/// Where a thread stands.
enum {
  KEST_THREAD_STATE_RUNNING = 1,  ///< holds its domain's runtime
  KEST_THREAD_STATE_READY = 2,    ///< waits for the runtime (a new thread starts so)
  KEST_THREAD_STATE_BLOCKED = 3,  ///< in a blocking section, or one of the module's waits
  KEST_THREAD_STATE_ENDED = 4,    ///< its closure returned (or it unregistered, or its domain stopped)
  KEST_THREAD_STATE_ENDED_BY_EXCEPTION = 5  ///< its closure raised
};

/// A snapshot of where a thread stands.
typedef struct kest_thread_state_info {
  int state;               /**< a KEST_THREAD_STATE_* value */
  const char* blocked_in;  /**< when blocked: the wait's name ("Thread.join",
                                "Mutex.lock", ...) or "blocking section";
                                when ended in a fork child for not
                                surviving the fork: KEST_THREAD_LOST_IN_FORK;
                                otherwise null. Static storage. */
} kest_thread_state_info;

/// What a thread that did not survive a fork ended of, in the child (its
/// state's blocked_in there).
#define KEST_THREAD_LOST_IN_FORK "did not survive the fork"

/// Where the thread of descriptor @p th stands. In a fork child a thread
/// that did not survive the fork reads KEST_THREAD_STATE_ENDED with
/// blocked_in KEST_THREAD_LOST_IN_FORK, whatever it did in the parent: its
/// status is triggered there (a join of it returns at once), and it is in no
/// kest_thread_list of the child.
/// @param out filled in.
/// @return 0, or EINVAL (@p out untouched) when @p out is null or @p th is
///   not a thread descriptor.
/// @caller holds the runtime (of any domain). @raises nothing.
/// @blocks never.
int kest_thread_get_state(value th, kest_thread_state_info* out);

/// Names what the caller's next blocking section waits in, as
/// kest_thread_get_state shows it while the thread is there; the label is
/// dropped when the thread takes the runtime back (or by a null @p what).
/// @param what a string with static storage, or null.
/// @caller holds the runtime. @raises nothing. @blocks never.
void kest_thread_set_wait_label(const char* what);

/// The OS id (gettid) of the thread of descriptor @p th, so that traces,
/// `perf` and `gdb` can be lined up; 0 while its system thread has not
/// begun yet, -1 when @p th is not a thread descriptor. An ended thread keeps
/// the id it had.
/// @caller holds the runtime (of any domain). @raises nothing.
/// @blocks never.
int32_t kest_thread_native_id(value th);

/// The name the thread of descriptor @p th last gave itself with
/// kest_set_current_thread_name, whole; the empty string when it never did.
/// @return a new string.
/// @caller holds the runtime (of any domain). @raises InvalidArgument
/// "Thread.name: not a thread descriptor" when @p th is not one; OutOfMemory.
/// @blocks allocates (a safepoint for collections).
value kest_thread_name(value th);

/// The descriptors of the caller's domain's live threads, language and
/// registered, in the order they were made (by thread number).
/// @return a block (tag 0) with one descriptor per field; never empty, since
///   it holds the caller.
/// @caller holds the runtime. @raises OutOfMemory.
/// @blocks allocates (a safepoint for collections).
value kest_thread_list(void);

/// The descriptor of the caller's domain's first thread: the thread that
/// set the domain up (for domain 0, the one that initialized the library),
/// or in a fork child the thread that forked.
/// @caller holds the runtime. @raises nothing. @blocks never.
value kest_thread_main(void);

/// @}

/// @name Thread-local values
/// Each thread has its own slots, numbered from 0, holding one value each.
/// The values are roots of their thread, parked or running; they are dropped
/// when the thread ends (or unregisters). The thread module hands out the
/// slot numbers (kest::thread::local_key).
/// @{

/// The most slots a thread has: slot numbers are below this.
enum { KEST_THREAD_LOCAL_SLOTS_MAX = 1 << 20 };

/// The caller's value in slot @p slot, or @p absent when it has none there.
/// @caller holds the runtime. @raises nothing. @blocks never.
value kest_thread_local_get(uintptr_t slot, value absent);

/// Sets the caller's value in slot @p slot to @p v; 0 (not a value: no
/// value has the word 0) empties the slot.
/// @return 0; EINVAL when @p slot is not below KEST_THREAD_LOCAL_SLOTS_MAX;
///   ENOMEM when the slots cannot grow.
/// @caller holds the runtime. @raises nothing. @blocks never.
int kest_thread_local_set(uintptr_t slot, value v);

/// @}

/// @name Native functions
/// @{

/// Registers the calling native thread with domain 0: gives it a record and
/// a descriptor (starting domain 0's tick thread if needed), and returns with
/// the thread outside the runtime, as in a blocking section. To run language
/// code it then takes the runtime with kest_c_leave_blocking_section and gives
/// it back with kest_c_enter_blocking_section (kest/native.h, the C interface
/// to the rest of the runtime; C++ code may use the host's own calls).
/// @return 1 if the thread is now registered; 0 if refused: the library is
///   not initialized, the thread is known already, or the tick thread, record
///   or descriptor cannot be made. A refused thread stays bound to domain 0.
/// @caller a system thread the library does not know (not a language thread,
/// not a domain's first thread), holding no runtime, after
/// kest_thread_initialize.
/// @raises nothing.
/// @blocks until domain 0's runtime is free (it takes and gives it back).
int kest_c_thread_register(void);

/// Takes the runtime back and removes the calling thread for good: its
/// descriptor's joiners wake and its record is freed. The thread may register
/// again afterwards and gets a new number.
/// @return 1, or 0 if the library does not know the calling thread (or is
///   not initialized), or if the thread did not register: a language thread
///   or a domain's first thread stays what it was (it leaves the runtime by
///   ending, its record freed by its exit or its domain's stop).
/// @caller a registered thread outside the runtime, as kest_c_thread_register
/// left it. A caller that holds its domain's runtime is a fatal error (it
/// would wait for itself).
/// @raises nothing.
/// @blocks until domain 0's runtime is free.
int kest_c_thread_unregister(void);

/// The external-interrupt hook the library installs into the host: consumes a
/// request the tick thread posted and yields if another thread waits.
/// @caller the host, at a safepoint of the thread that holds the runtime (in a
/// bt thread it does nothing: the request stays posted).
/// @raises nothing. @blocks until the caller holds the runtime again, when it
/// yields.
void kest_thread_interrupt_hook(void);

/// A function run in the child of kest_fork
/// (see kest_thread_set_fork_child_hook).
typedef void (*kest_thread_fork_child_fn)(void);

/// Sets the function that the child of kest_fork runs once this library is
/// rebuilt there. In the child each layer re-makes only its own state, in
/// this order: the host (its locks and channels; the forking thread then
/// holds the domain lock), this library (the forking thread's record is the
/// only one left in its domain's ring; the master lock, held by that thread,
/// and every termination status are re-made; hooks stay added, no tick
/// thread runs), then the layer above through the function set here (the
/// thread module re-makes its mutexes and condition variables). It runs
/// whether or not the library was initialized.
/// @param hook the function, or null for none.
/// @return the function set before (null for none); a new one that does not
///   replace it for good calls it.
/// @caller holds the runtime.
/// @raises nothing. @blocks never.
kest_thread_fork_child_fn kest_thread_set_fork_child_hook(kest_thread_fork_child_fn hook);

/// A function run in each thread as it ends (see kest_thread_set_end_hook).
typedef void (*kest_thread_end_fn)(void);

/// Sets the function that each thread of the library runs as it ends for
/// the library: a language thread whose closure returned or raised, a
/// registered native thread that unregisters or ends, a domain's first
/// thread as its domain stops. It runs in the ending thread, holding its
/// domain's runtime, before the thread's joiners can wake, for the per-thread
/// clean-ups of the layer above (the thread module lets go of the mutexes
/// the thread holds). It must not raise, allocate or give the runtime up.
/// @param hook the function, or null for none.
/// @return the function set before (null for none); a new one that does not
///   replace it for good calls it.
/// @caller any thread. @raises nothing. @blocks never.
kest_thread_end_fn kest_thread_set_end_hook(kest_thread_end_fn hook);

struct kest_thread_struct;
/// A thread record (opaque outside the library).
typedef struct kest_thread_struct* kest_thread_t;

/// Frees a thread record with the language stack, profiler state, backtrace
/// buffer and register buckets it owns; the signal stack is left to its own
/// thread.
/// @caller holds the runtime of the record's domain; the record is linked in
/// no ring and its thread no longer runs.
/// @raises nothing. @blocks never.
void kest_thread_free_info(kest_thread_t th);

/// @}

/// @name Thread events
/// A hook added here is called as each thread of the process passes through
/// the runtime's turn-taking. Each event is delivered in the thread it is
/// about (but OVERRUN, which the domain's tick thread reports about a busy
/// holder), with its number (as kest_thread_id), its domain and a timestamp of
/// CLOCK_MONOTONIC in nanoseconds, taken where the step happens (SUSPENDED's
/// before the runtime is given up, RESUMED's once it is held), so that along
/// one domain's timestamps at most one thread is between RESUMED and
/// SUSPENDED.
///
/// One thread's events come in this order: STARTED, then READY, RESUMED,
/// SUSPENDED repeated (a tick-forced switch puts TICK just before its
/// SUSPENDED; INTERRUPTED comes between a RESUMED and its SUSPENDED, as
/// often as interrupts are raised), then EXITED. OVERRUN, at most once per
/// overrun episode, is no step of that sequence: it comes during the holder's
/// turn, between a RESUMED and the SUSPENDED after it (give or take the moment
/// the turn ends, which the tick thread cannot see exactly). A yield that hands the runtime over gives
/// SUSPENDED and READY at once. A hook added while threads run sees each of
/// them from some point of this sequence on.
///
/// RESUMED and INTERRUPTED run with the thread holding its domain's runtime. So do the
/// events a domain's first thread reports at the domain's set-up (STARTED,
/// READY: it holds the runtime from its start) and at its stop (SUSPENDED,
/// EXITED: it leaves the runtime only as the domain ends). Every other event
/// runs without it (TICK, SUSPENDED and READY of a yield while the domain's
/// master lock is being handed over, so a slow hook delays the hand-over).
/// A hook must be short, must not block, and must not call into
/// the runtime or this library (adding or removing hooks included): the
/// thread it runs in may hold the runtime, or be between two of its steps.
/// With no hook added (and statistics off) the library pays one relaxed load
/// of a flag per blocking-section crossing and nothing on a yield that finds
/// nobody waiting.
/// @{

/// Event kinds, one bit each, so that they combine into a mask.
enum {
  KEST_THREAD_EVENT_STARTED = 1 << 0,    ///< the thread begins, before it first waits for the runtime
  KEST_THREAD_EVENT_READY = 1 << 1,      ///< about to wait for the runtime
  KEST_THREAD_EVENT_RESUMED = 1 << 2,    ///< holds the runtime (the hook runs holding it)
  KEST_THREAD_EVENT_SUSPENDED = 1 << 3,  ///< gave the runtime up: blocking section, yield, join, exit
  KEST_THREAD_EVENT_EXITED = 1 << 4,     ///< the thread is done with the library
  KEST_THREAD_EVENT_TICK = 1 << 5,       ///< a tick request was taken and the holder yields
  KEST_THREAD_EVENT_INTERRUPTED = 1 << 6,  ///< an interrupt is raised in the thread (it holds the runtime)
  /// the holder has let tick requests pass while others wait (see Overrun
  /// watchdog); delivered in the domain's tick thread, not the holder's
  KEST_THREAD_EVENT_OVERRUN = 1 << 7,
  KEST_THREAD_EVENT_ALL = (1 << 8) - 1   ///< every kind
};

/// What a hook is told.
typedef struct kest_thread_event {
  int kind;                /**< one KEST_THREAD_EVENT_* bit */
  int32_t domain_id;       /**< the thread's domain */
  uintptr_t thread_number; /**< the thread's number, as kest_thread_id gives it */
  uint64_t timestamp_ns;   /**< CLOCK_MONOTONIC, in nanoseconds */
  uint64_t held_ns;        /**< OVERRUN: how long the thread has held the runtime so far; else 0 */
  uint64_t waiters;        /**< OVERRUN: threads waiting for the runtime; else 0 */
} kest_thread_event;

/// A hook: @p event is valid only during the call.
typedef void (*kest_thread_event_hook_fn)(const kest_thread_event* event, void* user_data);

/// Names an added hook; 0 names none.
typedef uint64_t kest_thread_event_hook_t;

/// Adds a hook, called for every event whose kind is in @p event_mask.
/// Events that begin after the call returns reach it.
/// @param hook the function.
/// @param event_mask KEST_THREAD_EVENT_* bits.
/// @param user_data passed to every call.
/// @return its handle, or 0 when @p hook is null, @p event_mask names no
///   kind, or the process has 16 hooks already.
/// @caller any thread, at any time, but not a hook. @raises nothing.
/// @blocks on the other adders and removers only.
kest_thread_event_hook_t kest_thread_add_event_hook(kest_thread_event_hook_fn hook, int event_mask, void* user_data);

/// Removes a hook. Once this returns the hook is not running in any thread
/// and is never called again, so its user data may be freed.
/// @param handle what kest_thread_add_event_hook returned.
/// @return 0; EINVAL when @p handle names no hook (already removed, say);
///   EDEADLK when called from a hook (it would wait for itself).
/// @caller any thread, at any time. @raises nothing.
/// @blocks until the calls of hooks under way in other threads end.
int kest_thread_remove_event_hook(kest_thread_event_hook_t handle);

/// @}

/// @name Statistics
/// While statistics are on, every thread keeps, for itself and without a
/// lock, how long it held its domain's runtime, how long it waited for it
/// (from READY to RESUMED), how often it took it, how many of its switches a
/// tick forced and how often it yielded it to a waiting thread; each domain
/// keeps the same summed over its threads. They cost what a hook does (two
/// clock reads per blocking section), so they are off until turned on; the
/// figures stay readable, and stop growing, once turned off. A step that
/// began before they were turned on adds no time.
/// @{

/// One thread's figures, or one domain's sums.
typedef struct kest_thread_stats {
  uint64_t held_ns;       /**< time holding the runtime */
  uint64_t waited_ns;     /**< time waiting for it (READY to RESUMED) */
  uint64_t acquisitions;  /**< times it was taken */
  uint64_t tick_switches; /**< times a tick made the holder hand it over */
  uint64_t yields;        /**< times a yield handed it to a waiting thread */
  uint64_t interrupts;    /**< interrupts raised in it (counted with statistics off too) */
  uint64_t overruns;      /**< overrun episodes (see Overrun watchdog) */
} kest_thread_stats;

/// A domain's sums and how many of its threads wait for its runtime now.
typedef struct kest_thread_domain_stats {
  kest_thread_stats totals; /**< summed over every thread the domain had */
  uint64_t waiters;         /**< threads inside the wait for the runtime now */
} kest_thread_domain_stats;

/// Turns statistics on (@p on non-zero) or off, for the whole process.
/// @caller any thread, at any time, but not a hook. @raises nothing.
/// @blocks on the hooks' adders and removers only.
void kest_thread_enable_stats(int on);

/// The figures of the thread of descriptor @p th, running or ended.
/// @param th a thread descriptor.
/// @param out filled in.
/// @return 0, or EINVAL (@p out untouched) when @p out is null or @p th is
///   not a thread descriptor.
/// @caller holds the runtime. @raises nothing. @blocks never.
int kest_thread_get_stats(value th, kest_thread_stats* out);

/// The sums of domain @p domain_id and its current number of waiters.
/// @return 0, or EINVAL when @p out is null, the library is not initialized
///   or @p domain_id is not a domain slot. A slot never used reads as zeros.
/// @caller any thread, at any time. @raises nothing. @blocks never.
int kest_thread_get_domain_stats(int domain_id, kest_thread_domain_stats* out);

/// Buckets of a histogram: the first counts durations under 1 us, the last
/// those of 10 s or more, and the 70 between are log-spaced, ten to a decade:
/// bucket i (1 <= i <= 70) holds [b(i-1), b(i)) with b(10d + k) =
/// m(k) * 10^d ns, m = 1000, 1259, 1585, 1995, 2512, 3162, 3981, 5012, 6310,
/// 7943, so b(0) = 1 us and b(70) = 10 s (kest_thread_histogram_bucket_lower_ns).
enum { KEST_THREAD_HISTOGRAM_BUCKETS = 72 };

/// A copy of one histogram: of a thread's (or a domain's) waits for the
/// runtime (READY to RESUMED) or of its holds of it (RESUMED to SUSPENDED),
/// kept while statistics are on, in fixed memory and without allocating.
typedef struct kest_thread_histogram {
  uint64_t count;                                   /**< samples: the buckets' sum */
  uint64_t max_ns;                                  /**< the longest sample, exact */
  uint64_t buckets[KEST_THREAD_HISTOGRAM_BUCKETS];  /**< samples per bucket */
} kest_thread_histogram;

/// The waits for the runtime of the thread of descriptor @p th (one sample per
/// acquisition whose READY came while statistics were on).
/// @return 0, or EINVAL (@p out untouched) when @p out is null or @p th is
///   not a thread descriptor.
/// @caller holds the runtime. @raises nothing. @blocks never.
int kest_thread_get_wait_histogram(value th, kest_thread_histogram* out);
/// The same for its holds of the runtime.
int kest_thread_get_hold_histogram(value th, kest_thread_histogram* out);
/// The waits of every thread domain @p domain_id had.
/// @return 0, or EINVAL as kest_thread_get_domain_stats.
/// @caller any thread, at any time. @raises nothing. @blocks never.
int kest_thread_get_domain_wait_histogram(int domain_id, kest_thread_histogram* out);
/// The same for their holds.
int kest_thread_get_domain_hold_histogram(int domain_id, kest_thread_histogram* out);

/// A percentile of @p h: for @p fraction 0.5 the median, 0.99 the 99th. The
/// figure is the upper bound of the bucket that holds the sample of that rank,
/// or the longest sample if that is less: never below the true percentile,
/// and exact for the maximum. Between 1 us and 10 s it is at most 26% above
/// the truth (a bucket's width); a percentile under 1 us reads as at most
/// 1 us (the first bucket's bound: a 1 ns wait may read as 1000 ns), and one
/// of 10 s or more reads as the maximum.
/// @param out_ns set to the figure, 0 for an empty histogram.
/// @return 0, or EINVAL when @p h or @p out_ns is null or @p fraction is not
///   within 0 to 1.
/// @caller any thread. @raises nothing. @blocks never.
int kest_thread_histogram_percentile(const kest_thread_histogram* h, double fraction, uint64_t* out_ns);

/// The lower bound of bucket @p bucket in nanoseconds (0 for the first), or
/// UINT64_MAX when @p bucket is not a bucket's index.
/// @caller any thread. @raises nothing. @blocks never.
uint64_t kest_thread_histogram_bucket_lower_ns(int bucket);

/// @}

/// @name Trace
/// A timeline of every thread's turns at the runtime, written as a Chrome
/// trace-event JSON file that Perfetto (ui.perfetto.dev) and chrome://tracing
/// open: a track per thread, grouped by domain, with slices "running",
/// "waiting for the runtime" and "blocked", and an instant "tick" for each
/// tick-forced switch (docs/tracing.md). It is built on the event hooks and
/// keeps each thread's events in a ring of bounded size; events that no
/// longer fit are dropped, and the file says how many.
///
/// KEST_THREAD_TRACE=path in the environment starts it at initialization.
/// The file is written (created or truncated, mode 0644 less the umask) at
/// process exit, at each kest_thread_cleanup and on request, each time with
/// everything kept so far; never by a domain's stop. The path is used as
/// given, with no expansion; a fork child writes its own file, named
/// path.PID after the path it inherited, opened without following a symbolic
/// link of that name (a path the child starts the trace with is used as
/// given). Each distinct failure to write (path and error) is reported once
/// on standard error.
/// @{

/// Starts the trace (once per process), or names another file for it.
/// @param path the file to write.
/// @return 0; EINVAL for a null or empty @p path; ENOMEM; EAGAIN when no
///   event hook can be added.
/// @caller any thread, at any time, but not a hook. @raises nothing.
/// @blocks on a write of the trace under way.
int kest_thread_trace_start(const char* path);

/// Writes the trace file now, with everything recorded so far. A thread
/// that holds a runtime only opens the file: the library's trace writer
/// thread copies the events, formats and writes them, so that the caller's
/// domain is not held for the write, and the call is no safepoint; the file
/// is whole once that write is done (a later write of any thread comes
/// after it; kest_thread_trace_write_and_wait waits for the file). Any
/// other thread writes the file itself and returns once it is whole.
/// @return 0; EINVAL when the trace was not started; the error of opening
///   the file, or (written by the caller) of writing it; each distinct
///   failure, path and error, is reported once on standard error, the
///   writer thread's too.
/// @caller any thread, at any time, but not a hook. @raises nothing.
/// @blocks while the file is opened; outside a runtime, while it is written.
int kest_thread_trace_write(void);

/// Writes the trace file now and returns once it is whole. A thread that
/// holds the runtime gives it up meanwhile, as in a blocking section that
/// runs nothing pending: the domain's other threads run and collections go
/// on, so the caller keeps its values rooted across the call.
/// @return as kest_thread_trace_write, the write's error included.
/// @caller any thread, at any time, but not a hook. @raises nothing.
/// @blocks while the file is written, outside the runtime.
int kest_thread_trace_write_and_wait(void);

/// @}

/// @name Overrun watchdog
/// A thread that keeps its domain's runtime while others wait, through
/// KEST_THREAD_OVERRUN_TICKS tick requests in a row that it does not act on
/// (native code that runs without a blocking section, or language code that
/// reaches no safepoint), overruns. The domain's tick thread sees it from
/// what it already watches (the switch count, its own request still posted,
/// the waiters), so the holder pays nothing for the watch. Each overrun
/// episode, which lasts until the holder gives the runtime up, gives:
/// - one KEST_THREAD_EVENT_OVERRUN to the hooks that want it (always on);
/// - an "overrun" instant on the holder's track of the trace;
/// - one more `overruns` in the holder's and its domain's statistics, while
///   statistics are on (the domain's at once, the holder's at its next step:
///   when it gives the runtime up);
/// - when the report is on, one line on standard error once the holder has
///   held the runtime for the report's threshold, naming the domain, the
///   thread's number and name, the time held and the waiters; with
///   backtraces on, followed by the holder's native backtrace, taken in the
///   holder by a signal handler that uses async-signal-safe calls only, and
///   named and written with the line by the library's backtrace thread (the
///   tick thread never waits for it; docs/tracing.md). Off by default.
///
/// The report starts as KEST_THREAD_OVERRUN_MS (threshold) and
/// KEST_THREAD_OVERRUN_BACKTRACE (1 or 0) from the environment, read by the
/// first kest_thread_initialize unless kest_thread_set_overrun_report came
/// earlier: decimal digits only, within the bounds below; any other value is
/// ignored, and said so once on standard error (whether runtime warnings are
/// on or not: the value was asked for).
/// @{

/// Tick requests in a row a holder lets pass, with others waiting, before
/// it overruns; and the report threshold's bounds, in milliseconds.
enum {
  KEST_THREAD_OVERRUN_TICKS = 2,             ///< requests not acted on
  KEST_THREAD_OVERRUN_MIN_MSEC = 1,          ///< the lowest threshold
  KEST_THREAD_OVERRUN_MAX_MSEC = 60000       ///< the highest threshold
};

/// Turns the overrun report on (@p msec, the threshold) or off (@p msec 0).
/// @param msec 0, or a threshold within the bounds above.
/// @param backtrace non-zero: each report line is followed by the holder's
///   native backtrace. The backtrace's signal is SIGRTMIN + 5 (see
///   docs/tracing.md); it may cut short a call of the holder that a signal
///   interrupts (one that fails with EINTR).
/// @return 0; EINVAL (nothing changes) when @p msec is outside the bounds;
///   EBUSY (nothing changes) when backtraces are asked for and the program
///   has a handler of its own on their signal (set before the library's, or
///   put in its place since).
/// @caller any thread, at any time, but not a hook. @raises nothing.
/// @blocks never.
int kest_thread_set_overrun_report(int msec, int backtrace);

/// @return the report's threshold in milliseconds, 0 when it is off.
/// @caller any thread, at any time. @raises nothing. @blocks never.
int kest_thread_overrun_report_msec(void);

/// @return 1 when report lines are followed by backtraces, else 0.
/// @caller any thread, at any time. @raises nothing. @blocks never.
int kest_thread_overrun_backtraces(void);

/// @}

/// @name Switch interval
/// How long each domain's tick thread sleeps between two requests that the
/// running thread let a waiting one run: about the longest a thread that
/// never blocks keeps the runtime from the others. One setting for the
/// process; each tick thread applies a change from its next sleep.
///
/// It starts as KEST_THREAD_TICK_MS from the environment, read by the first
/// kest_thread_initialize (or the first kest_thread_switch_interval) unless
/// kest_thread_set_switch_interval came earlier. The variable must be a
/// whole number of milliseconds within the bounds below, in decimal digits
/// only (no sign, space or unit); any other value is ignored, leaving the
/// default, and said so once on standard error (whether runtime warnings are
/// on or not: the value was asked for).
/// @{

/// Bounds and default, in milliseconds. Below 1 ms the tick would mostly
/// measure the scheduler: a sleep's default timer slack (50 us) and a
/// hand-over (tens of us) become a large share of each interval, and the
/// domain's tick and bt threads wake a thousand times a second. Above 1 s,
/// preemption is hardly preemption, and stopping a tick thread (cleanup,
/// a domain's stop, the last thread's exit) waits for its current sleep.
enum {
  KEST_THREAD_SWITCH_INTERVAL_MIN_MSEC = 1,       ///< the shortest interval
  KEST_THREAD_SWITCH_INTERVAL_MAX_MSEC = 1000,    ///< the longest interval
  KEST_THREAD_SWITCH_INTERVAL_DEFAULT_MSEC = 50   ///< without a setting or a valid variable
};

/// Sets the switch interval.
/// @param msec the new interval in milliseconds.
/// @return 0, or EINVAL (and nothing changes) when @p msec is outside the
///   bounds.
/// @caller any thread, at any time. @raises nothing. @blocks never.
int kest_thread_set_switch_interval(int msec);

/// @return the switch interval in milliseconds.
/// @caller any thread, at any time. @raises nothing. @blocks never.
int kest_thread_switch_interval(void);

/// @}

/// @name Switch patience
/// How long a thread that comes back from a blocking section (an I/O call,
/// a sleep, a wait) and finds the runtime held waits before it asks the
/// holder to switch, as the tick would. The holder gives the runtime up at
/// its next safepoint, and the asking thread gets it next, before any other
/// waiter: so a thread that blocks often runs soon after each call instead of
/// waiting for ticks behind threads that never block. The holder keeps the
/// runtime at least this long once a thread waits for it, and a thread that
/// keeps the runtime for long between its calls waits longer before it asks
/// (in proportion to how long it held it, times the threads that want the
/// runtime), so asking never gets a thread more than its turn. One setting
/// for the process, applied from each thread's next wait.
/// @{

/// Bounds and default, in microseconds. 0 asks at once.
enum {
  KEST_THREAD_SWITCH_PATIENCE_MAX_USEC = 1000000,   ///< the longest patience (1 s)
  KEST_THREAD_SWITCH_PATIENCE_DEFAULT_USEC = 150    ///< without a setting
};

/// Sets the switch patience.
/// @param usec the new patience in microseconds.
/// @return 0, or EINVAL (and nothing changes) when @p usec is outside the
///   bounds.
/// @caller any thread, at any time. @raises nothing. @blocks never.
int kest_thread_set_switch_patience(int usec);

/// @return the switch patience in microseconds.
/// @caller any thread, at any time. @raises nothing. @blocks never.
int kest_thread_switch_patience(void);

/// @}

/// @name Interrupts
/// An interrupt asks a thread (of any domain) to raise an exception: at its
/// next safepoint while it runs language code; at once, ending the wait, in
/// an interruptible wait (kest_thread_wait, and every wait of the thread
/// module built on it); when it leaves a blocking section otherwise (one
/// entered with an unblocking function, kest_blocking_call, is cut short).
/// Each interrupt is raised once. A thread's interrupts queue, up to
/// KEST_THREAD_INTERRUPT_QUEUE_BOUND: the first is raised at the first
/// safepoint, the next at the safepoint after it. One that finds the queue
/// full, or its thread ended, is dropped and counted.
/// A defer scope holds them back: an interrupt that arrives inside one stays
/// queued, ends no wait, and is raised at the first safepoint after the
/// outermost scope ends. Signals are not held back.
/// @{

/// How many interrupts a thread's queue holds.
enum { KEST_THREAD_INTERRUPT_QUEUE_BOUND = 8 };

/// Asks the thread of descriptor @p th to raise @p exn.
/// @return 0 when queued; ESRCH (dropped) when the thread has ended; EAGAIN
///   (dropped) when its queue is full; EINVAL (nothing queued, nothing
///   counted) when @p th is not a thread descriptor.
/// @caller holds the runtime (of any domain). @raises nothing.
/// @blocks never: it wakes the thread's wait, if any, and returns.
int kest_thread_interrupt(value th, value exn);

/// Opens a defer scope of the calling thread (scopes nest).
/// @caller holds the runtime. @raises nothing. @blocks never.
void kest_thread_defer_interrupts_begin(void);
/// Closes the innermost defer scope; closing the outermost makes a queued
/// interrupt be raised at the next safepoint. A close with no scope open is
/// a fatal error naming this function.
/// @caller holds the runtime. @raises nothing. @blocks never.
void kest_thread_defer_interrupts_end(void);
/// The calling thread's number of open defer scopes.
/// @caller holds the runtime. @raises nothing. @blocks never.
int kest_thread_interrupts_deferred(void);

/// The process's interrupts since it started (a fork child keeps its
/// parent's counts): every one asked for is delivered, dropped for one of
/// the reasons, or still queued.
typedef struct kest_thread_interrupt_counts {
  uint64_t queued;        /**< accepted into a thread's queue */
  uint64_t delivered;     /**< raised in their thread */
  uint64_t dropped_ended; /**< refused: the thread had ended */
  uint64_t dropped_full;  /**< refused: the thread's queue was full */
  uint64_t dropped_exit;  /**< queued, but the thread ended (or did not survive a fork) first */
} kest_thread_interrupt_counts;

/// Fills @p out (ignored when null).
/// @caller any thread. @raises nothing. @blocks never.
void kest_thread_get_interrupt_counts(kest_thread_interrupt_counts* out);

/// @}

/// @name Waits
/// The one wait every interruptible wait is made of. A wait runs with the
/// runtime given up (the domain's other threads run, collections go on
/// without it) and measures on CLOCK_MONOTONIC.
/// @{

/// A wait on some object's state, described by the object's own mutex and
/// condition variable.
typedef struct kest_thread_wait_request {
  /// Guards what @p ready reads. A leaf: held only for short steps, never
  /// across a blocking call or while waiting for a runtime.
  pthread_mutex_t* guard;
  /// Signalled (or broadcast) under @p guard whenever @p ready may have
  /// become true; an interrupt or a signal broadcasts it too.
  pthread_cond_t* cond;
  /// Under @p guard, outside the runtime: non-zero ends the wait (it may
  /// take what it waited for: a lock, an item).
  int (*ready)(void* arg);
  /// Under @p guard, outside the runtime or not: called at most once when
  /// the wait ends without @p ready (a timeout, or before a raise). It asks
  /// again what happened since @p ready last ran: when the wait can still
  /// be undone it undoes what the caller registered for it, passes on a
  /// wake-up it took, and returns 0; when the object counted the waiter in
  /// already and cannot take that back (a released round of a barrier), it
  /// returns non-zero, and the wait ends as if @p ready had ended it, an
  /// interrupt staying queued for the next safepoint. May be null (0).
  int (*abandon)(void* arg);
  /// Passed to both.
  void* arg;
  /// KEST_THREAD_WAIT_* bits.
  int flags;
  /// What the thread waits in, as kest_thread_get_state shows it while it
  /// waits (kest_thread_set_wait_label); static storage, or null.
  const char* label;
} kest_thread_wait_request;

/// Flags of a wait.
enum {
  /// Neither interrupts nor signals end the wait (for a clean-up that must
  /// finish, such as taking a condition wait's mutex back).
  KEST_THREAD_WAIT_UNINTERRUPTIBLE = 1
};

/// Waits until @p request's ready() is true or @p deadline (CLOCK_MONOTONIC;
/// null: none) passes. A deliverable interrupt wins over a readiness that
/// comes with it or after it: a woken waiter tests for one before it calls
/// ready(), so what an interrupter makes ready right after its interrupt
/// (an item pushed, a lock let go) is left for others. Before it waits and
/// whenever an interrupt or a signal ends the wait, it takes the runtime
/// back: a deliverable interrupt is raised, and pending signal handlers run
/// (what one raises is raised); abandon() runs first in both cases. When it
/// says the wait was satisfied meanwhile, an interrupt is not raised here
/// but stays queued for the next safepoint, while a handler's exception is
/// raised all the same (it has no queue to wait in). When a handler returns
/// normally the wait goes on. Handlers run here with the thread's
/// interrupts held back, as in a defer scope: an interrupt that arrives
/// while one runs is taken as above once it returns. The caller roots what
/// it needs afterwards.
/// @return 1 when ready() ended it, or abandon() found it satisfied; 0 when
///   the deadline passed; a negative POSIX error number when a call of the
///   guard or the condition variable failed (the wait is then over, the
///   guard not held, abandon() not run).
/// @caller holds the runtime, not @p request's guard.
/// @raises an interrupt, or what a signal handler raises.
/// @blocks until one of the above.
int kest_thread_wait(const kest_thread_wait_request* request, const struct timespec* deadline);

/// As kest_thread_join, with a deadline (CLOCK_MONOTONIC; null: none), and
/// interruptible.
/// @return 1 when the thread has ended; 0 when the deadline passed first.
/// @caller holds the runtime.
/// @raises as kest_thread_join; an interrupt. With a deadline it takes no
/// part in cycles of joins (it ends by itself): it is never refused for one,
/// and an untimed join through it closes none.
/// @blocks until the thread ends or the deadline passes.
int kest_thread_join_until(value th, const struct timespec* deadline);

/// @}

/// @name Deferred signals
/// A thread that makes a wait ready (pushes an item, frees a place) while it
/// keeps the runtime would wake a waiter that then only finds the runtime
/// held and sleeps again, for the runtime this time. A deferred signal wakes
/// the waiter when the runtime is there for it: when the calling thread
/// gives the runtime up (a blocking section, a wait, its end), yields
/// (explicitly or for a tick request, even with nobody waiting), and before
/// any collection. Only for a condition variable whose waiters wait in
/// kest_thread_wait, which takes the runtime back as soon as it returns.
/// @{

/// How many signals a thread can have deferred at once; past them a signal
/// is sent at once.
enum { KEST_THREAD_DEFERRED_SIGNALS_MAX = 8 };

/// Signals @p cond (pthread_cond_signal) later, as above, or at once when
/// it cannot wait: when another domain runs (its threads may wait on @p cond,
/// and must not wait for this domain's holder) or when the caller has
/// KEST_THREAD_DEFERRED_SIGNALS_MAX deferred already. The signal is sent
/// without the guard of @p cond, as a signal made after the guard was let go
/// is. @p cond must stay valid until then: one in a block that only a
/// collection frees (a finalizer) does, since the collection sends it first.
/// @return 0, or the error of pthread_cond_signal when it was sent at once
///   and failed.
/// @caller holds the runtime. @raises nothing. @blocks never.
int kest_thread_defer_signal(pthread_cond_t* cond);

/// @}

#pragma GCC visibility pop
#ifdef __cplusplus
}  // extern "C"
#endif
