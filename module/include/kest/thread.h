/// @file
/// The thread module that language code uses: threads, mutexes and condition
/// variables, over the thread library's primitives.
///
/// Every function is called by a thread that holds its domain's runtime; a
/// call from any other thread (one bound to no domain, or a registered native
/// thread outside the runtime) ends the process with a fatal error naming the
/// operation, since such a thread cannot receive an exception.
/// Blocking operations (join, a contended lock, a wait, a sleep) give the
/// runtime up while they wait, so the domain's other threads run and
/// collections go on meanwhile.
///
/// Waits that end. Every wait has a timed form taking seconds as a double:
/// 0 polls, +inf waits for ever, a negative value or NaN raises
/// InvalidArgument naming the operation. Time is measured on
/// CLOCK_MONOTONIC: setting the wall clock neither shortens nor lengthens a
/// wait. A wait that times out leaves nothing behind (no waiter counted, no
/// wake-up kept for a later waiter).
///
/// Interrupts. thread::interrupt asks a thread to raise an exception: at its
/// next safepoint while it runs; at once in any wait of this module (join,
/// result, lock, a condition wait, sleep and their timed forms), which then
/// ends in the state it began with: a lock it waited for is not taken, a
/// thread it joined is still joinable, and a condition wait holds its mutex
/// again. It wins over what comes after it: a wait made ready right after
/// the interrupt (the mutex unlocked, the thread ended) still raises, and
/// leaves the lock to others. A signal handler that raises in a waiting
/// thread ends its wait the same way; one that returns lets the wait go on.
/// A handler that runs inside a wait runs with the thread's interrupts held
/// back (as in defer_interrupts): an interrupt that arrives meanwhile ends
/// the wait once the handler returns, as above.
/// Never delivering an interrupt (nor running a signal handler): unlock,
/// try_lock, signal, broadcast, interrupt itself, the defer scope's own
/// steps, and the module's clean-ups (a condition wait taking its mutex back,
/// a thread's end: its result kept, its uncaught-exception report). An
/// interrupt that arrives at a thread's end is dropped and counted.
///
/// Cancellation. No wait of this module (nor of kest/sync.h) is a
/// cancellation point: a thread cancelled (pthread_cancel) in one stays in
/// it until what it waits for comes (the joined thread ends, the mutex is
/// free, a signal or broadcast, the time is out), and the cancellation acts
/// at its next cancellation point after that. Cancelled in a wait that
/// nothing ends, it never ends, and a join of it waits for ever; interrupt
/// it instead (thread::interrupt ends any of these waits).
///
/// The thread library is initialized once per process, on the first thread
/// operation or by thread::init(); initialization needs exactly one running
/// domain. A mutex or condition variable may be made and an uncontended lock
/// taken before; the first wait (a lock that must wait, a condition wait)
/// initializes the library, and raises as init does when it cannot.
///
/// In a fork child (kest_fork) only the forking thread exists. Threads,
/// mutexes and condition variables work there as before: a mutex the forking
/// thread held stays held by it, every other mutex is free, and no condition
/// variable has waiters. A thread that did not survive the fork is ended in
/// the child, whatever it did in the parent: status() reads it ended, with
/// "did not survive the fork" in blocked_in, alive() says false, join and
/// join_for return at once, result raises Failure "Thread.result: the thread
/// did not survive the fork ..." (unless its closure was over at the fork:
/// then what it returned or raised), and list() leaves it out. A child forked by a thread
/// other than the program's first ends when its last thread ends, whatever
/// its kind (a language thread, a registered native thread, the first
/// thread of a domain the child started), as any process does: exit status
/// 0, channels flushed.
#pragma once

#include <cstdint>
#include <functional>

#include "kest/threads.h"
#include "kest/value.h"

#pragma GCC visibility push(default)  // the exported API

/// Language threads.
namespace kest::thread {

/// Initializes the thread library; later calls do nothing.
/// @caller holds the runtime, while exactly one domain runs.
/// @raises as kest_thread_initialize: Failure when several domains run.
/// @blocks never.
void init();

/// Starts a thread of the caller's domain that applies @p clos to unit and
/// returns its descriptor. If the closure raises, the thread flushes the open
/// channels, prints the one-line uncaught-exception report and ends; its
/// joiners wake as for a normal end.
/// @caller holds the runtime.
/// @raises SystemError "Thread.create: ..." when no system thread can be
/// made; InvalidArgument "Thread.create: not a closure" when @p clos is not one;
/// OutOfMemory.
/// @blocks allocates (a safepoint for collections); does not wait for the
/// new thread, which runs once the caller gives the runtime up.
value create(value clos);

/// The same for a C++ callable. The callable owns what it captures. It is
/// destroyed when it returns or raises; if the thread never started, it is
/// destroyed after the collector found it unreachable, by the next thread
/// operation of a thread holding its runtime, never inside the collection
/// (so its destructor may allocate, lock or call the runtime). It must not
/// capture heap values, which the collector cannot see there: pass those
/// through a closure's environment instead.
/// The callable reports errors by raising (kest_raise, kest_failwith).
/// @caller holds the runtime. @raises as create. @blocks as create.
value spawn(std::function<void()> body);

/// Waits for the thread of descriptor @p th to end. Joining a thread that has
/// already ended returns at once.
/// @caller holds the runtime; it gives the runtime up while it waits.
/// @raises Failure "Thread.join: a thread cannot join itself"; Failure
/// "Thread.join: thread N waits, through joins, for this thread (M) to end:
/// ..." when @p th's thread (N) waits in a join, directly or through a chain
/// of joins, for the caller (M): the join that would close the cycle raises,
/// before it waits (a timed join takes no part in a cycle, and a join whose
/// thread has an interrupt queued is ending, so neither closes one); Failure
/// "Thread.join: the domain is stopping, ..." when @p th is the first thread
/// of the caller's domain and that domain stops; InvalidArgument
/// "Thread.join: not a thread descriptor" when @p th is not one; an
/// interrupt; what a signal handler raises.
/// @blocks until the thread ends.
void join(value th);

/// Waits at most @p seconds for the thread of descriptor @p th to end.
/// @return true when it has ended; false when the time ran out (it can be
/// joined again).
/// @caller holds the runtime; it gives the runtime up while it waits.
/// @raises as join, but for a cycle of joins, in which a timed join takes no
/// part (it ends by itself); InvalidArgument "Thread.join_for: ..." for
/// negative or NaN @p seconds; an interrupt; what a signal handler raises.
/// @blocks until the thread ends or the time runs out.
bool join_for(value th, double seconds);

/// Waits like join, then returns the value the thread's closure returned,
/// or raises again the exception that ended it (its report was printed when
/// it ended). The value is kept alive by the descriptor alone. A C++
/// callable's thread returns unit.
/// @caller holds the runtime; it gives the runtime up while it waits.
/// @raises as join; the thread's exception; Failure "Thread.result: ..." for
/// a thread the module did not start (the first thread, a registered native
/// thread) or whose result could not be kept (memory ran out as it ended).
/// @blocks until the thread ends.
value result(value th);

/// Sleeps @p seconds with the runtime given up (0 yields).
/// @caller holds the runtime.
/// @raises InvalidArgument "Thread.sleep: ..." for negative or NaN seconds;
/// an interrupt; what a signal handler raises.
/// @blocks for the time given, or until interrupted (+inf: until then).
void sleep(double seconds);

/// The exception value interrupt(th) raises: Thread.Interrupted, made once
/// per process, so that code matches it by identity (or by its name).
/// @caller holds the runtime. @raises as init, the first time.
/// @blocks never.
value interrupted();

/// Asks the thread of descriptor @p th, of any domain, to raise @p exn
/// (see "Interrupts" above). Interrupts queue, up to
/// KEST_THREAD_INTERRUPT_QUEUE_BOUND per thread (kest/threads.h); each is
/// raised once, the next at the safepoint after the one that raised the
/// previous.
/// @return true when queued; false when dropped: the thread has ended, or
/// its queue is full (kest_thread_get_interrupt_counts counts both).
/// @caller holds the runtime.
/// @raises InvalidArgument "Thread.interrupt: not a thread descriptor" when
/// @p th is not one, "Thread.interrupt: not an exception" when @p exn is not
/// one. @blocks never.
bool interrupt(value th, value exn);
/// interrupt(th, interrupted()).
bool interrupt(value th);

/// A scope in which the calling thread's interrupts are held back: one that
/// arrives inside stays queued, ends no wait, and is raised at the first
/// safepoint after the outermost scope ends. For clean-up code that an
/// interrupt must not cut in half. Signals are not held back. The C form is
/// kest_thread_defer_interrupts_begin and _end (kest/threads.h).
/// @caller holds the runtime, in the thread that made it, and destroys it
/// in that thread. @raises nothing. @blocks never.
class defer_interrupts {
 public:
  defer_interrupts() { kest_thread_defer_interrupts_begin(); }
  ~defer_interrupts() { kest_thread_defer_interrupts_end(); }
  defer_interrupts(const defer_interrupts&) = delete;
  defer_interrupts& operator=(const defer_interrupts&) = delete;
};

/// The calling thread's descriptor.
/// @caller holds the runtime. @raises as init, the first time.
/// @blocks never.
value self();

/// A descriptor's thread number: 0 for the thread that initialized the
/// library, then counting up across all domains.
/// @caller holds the runtime. @raises InvalidArgument "Thread.id: not a
/// thread descriptor" when @p th is not one. @blocks never.
intptr_t id(value th);

/// Lets another thread of the domain run if one waits for the runtime; a
/// safepoint first.
/// @caller holds the runtime. @raises a queued interrupt (interrupted(), or
/// what the interrupter passed); what a pending signal handler raises.
/// @blocks until the caller has the runtime back (at once when nobody waits).
void yield();

/// Sets the switch interval, in milliseconds: how long each domain's tick
/// waits before it asks the running thread to let a waiting one run, so about
/// the longest a thread that never blocks keeps the others waiting. One
/// setting for the process, applied by every domain's tick from its next
/// sleep. It starts at 50, or at KEST_THREAD_TICK_MS from the environment
/// (decimal digits only, 1 to 1000; other values are ignored), unless it is
/// set before.
/// @caller holds the runtime.
/// @raises InvalidArgument "Thread.set_switch_interval: ..." outside 1 to 1000
/// (KEST_THREAD_SWITCH_INTERVAL_MIN_MSEC to _MAX_MSEC of kest/threads.h).
/// @blocks never.
void set_switch_interval(int msec);
/// @return the switch interval in milliseconds.
/// @caller holds the runtime. @raises nothing. @blocks never.
int switch_interval();

/// Turns the overrun report on or off: once a thread has kept the runtime
/// for @p msec while others wait, letting the tick's requests pass (native
/// code without a blocking section, or code that reaches no safepoint), one
/// line on standard error names the domain, the thread, the time held and
/// the waiters; with @p backtrace, the thread's native backtrace follows.
/// 0 turns it off. It starts as KEST_THREAD_OVERRUN_MS and
/// KEST_THREAD_OVERRUN_BACKTRACE from the environment (decimal digits only,
/// 1 to 60000, and 0 or 1), unless it is set before (kest/threads.h,
/// Overrun watchdog; docs/tracing.md).
/// @caller holds the runtime.
/// @raises InvalidArgument "Thread.set_overrun_report: ..." outside 0 to
/// 60000; SystemError "Thread.set_overrun_report: ..." when backtraces are
/// asked for and the program handles their signal itself.
/// @blocks never.
void set_overrun_report(int msec, bool backtrace = false);
/// @return the overrun report's threshold in milliseconds, 0 when it is off.
/// @caller holds the runtime. @raises nothing. @blocks never.
int overrun_report_msec();

/// Turns the turn-taking statistics on or off for the process (off at
/// first): while on, each thread keeps how long it held the runtime, how long
/// it waited for it, how often it took it, how many switches a tick forced
/// and how often it yielded it (kest_thread_stats in kest/threads.h).
/// @caller holds the runtime. @raises nothing. @blocks never.
void enable_stats(bool on);

/// The figures of the thread of descriptor @p th, running or ended.
/// @caller holds the runtime. @raises InvalidArgument "Thread.stats: not a
/// thread descriptor" when @p th is not one. @blocks never.
kest_thread_stats stats(value th);

/// The caller's domain's sums over its threads and its current number of
/// threads waiting for the runtime.
/// @caller holds the runtime. @raises nothing. @blocks never.
kest_thread_domain_stats domain_stats();

/// Read from a histogram of waits for the runtime or holds of it, kept while
/// statistics are on (kest_thread_histogram in kest/threads.h): each
/// percentile is the upper bound of its bucket (log-spaced, ten to a decade
/// from 1 us to 10 s), or the maximum if less, so never below the true
/// figure: at most 26% above it from 1 us to 10 s, at most 1 us for a figure
/// under 1 us, the maximum for one of 10 s or more; the maximum is exact.
/// All 0 when there is no sample.
struct percentiles {
  uint64_t count;   ///< samples
  uint64_t p50_ns;  ///< the median
  uint64_t p99_ns;  ///< the 99th percentile
  uint64_t max_ns;  ///< the longest
};

/// The waits for the runtime (READY to RESUMED) of the thread of descriptor
/// @p th, running or ended.
/// @caller holds the runtime. @raises InvalidArgument
/// "Thread.wait_percentiles: not a thread descriptor" when @p th is not one.
/// @blocks never.
percentiles wait_percentiles(value th);
/// Its holds of the runtime (RESUMED to SUSPENDED).
/// @caller holds the runtime. @raises InvalidArgument
/// "Thread.hold_percentiles: not a thread descriptor" when @p th is not one.
/// @blocks never.
percentiles hold_percentiles(value th);
/// The waits of every thread the caller's domain had.
/// @caller holds the runtime. @raises nothing. @blocks never.
percentiles domain_wait_percentiles();
/// Their holds.
/// @caller holds the runtime. @raises nothing. @blocks never.
percentiles domain_hold_percentiles();

/// Starts the timeline trace, written to @p path (or, when it runs already,
/// names another file for it): a Chrome trace-event JSON file, written at
/// process exit, at the library's cleanup and by write_trace
/// (kest_thread_trace_start in kest/threads.h; docs/tracing.md).
/// @caller holds the runtime.
/// @raises InvalidArgument "Thread.start_trace: no path (a null or empty
/// string)";
/// SystemError "Thread.start_trace: ..." when it cannot start.
/// @blocks never.
void start_trace(const char* path);

/// Writes the trace file now, with everything recorded so far, and returns
/// once it is whole (kest_thread_trace_write_and_wait): the runtime is given
/// up meanwhile, so the domain's other threads run and collections go on.
/// @caller holds the runtime.
/// @raises SystemError "Thread.write_trace: ..." when the trace was not
/// started or the file cannot be written.
/// @blocks while the file is written, outside the runtime.
void write_trace();

/// Names the calling system thread as the OS shows it (the kernel keeps at
/// most 15 bytes), and keeps the whole name for name(). A refusal by the OS
/// is a runtime warning at most.
/// @caller holds the runtime. @raises InvalidArgument "Thread.set_name: no
/// name (a null string)"; OutOfMemory. @blocks never.
void set_name(const char* name);

/// The name the thread of descriptor @p th last gave itself with set_name,
/// whole, as a string; the empty string when it never did. Any thread may
/// ask about any thread, ended ones included.
/// @caller holds the runtime. @raises InvalidArgument "Thread.name: not a
/// thread descriptor" when @p th is not one; OutOfMemory.
/// @blocks allocates (a safepoint for collections).
value name(value th);

/// The OS thread id (gettid) of the thread of descriptor @p th, as traces,
/// `perf`, `gdb` and /proc show it; 0 while its system thread has not begun.
/// An ended thread keeps the id it had.
/// @caller holds the runtime. @raises InvalidArgument "Thread.native_id: not
/// a thread descriptor".
/// @blocks never.
int32_t native_id(value th);

/// Where a thread stands.
enum class run_state {
  running = KEST_THREAD_STATE_RUNNING,  ///< holds its domain's runtime
  ready = KEST_THREAD_STATE_READY,      ///< waits for the runtime
  blocked = KEST_THREAD_STATE_BLOCKED,  ///< in a blocking section or one of the module's waits
  ended = KEST_THREAD_STATE_ENDED,      ///< its closure returned
  ended_by_exception = KEST_THREAD_STATE_ENDED_BY_EXCEPTION,  ///< its closure raised
};

/// A snapshot of where a thread stands.
struct thread_status {
  run_state state;         ///< where it stands
  /// When blocked: the wait, named as the operation ("Thread.join",
  /// "Mutex.lock", "Condition.wait", "Queue.pop", ...) or "blocking section"
  /// for a blocking section of native code; when ended in a fork child for
  /// not surviving the fork: "did not survive the fork"; otherwise null.
  /// Static storage.
  const char* blocked_in;
};

/// Where the thread of descriptor @p th stands, read without stopping it: a
/// snapshot, which the thread may have left by the time the caller looks.
/// The caller itself is always running.
/// @caller holds the runtime. @raises InvalidArgument "Thread.status: not a
/// thread descriptor".
/// @blocks never.
thread_status status(value th);

/// Whether the thread of descriptor @p th has not ended yet (a snapshot, as
/// status()).
/// @caller holds the runtime. @raises InvalidArgument "Thread.alive: not a
/// thread descriptor".
/// @blocks never.
bool alive(value th);

/// The descriptors of the live threads of the caller's domain, language and
/// registered, in creation order: a block (tag 0) with one descriptor per
/// field (kest_wosize_of gives their number); it always holds the caller.
/// @caller holds the runtime. @raises OutOfMemory.
/// @blocks allocates (a safepoint for collections).
value list();

/// The descriptor of the caller's domain's first thread: for domain 0 the
/// thread that initialized the library, for another domain the thread that
/// runs its closure, in a fork child the thread that forked.
/// @caller holds the runtime. @raises nothing. @blocks never.
value main();

/// Sets the handler of uncaught exceptions, for every thread the module
/// starts (of any domain) from the next thread that dies: a closure applied,
/// in the dying thread, after the open channels are flushed, to a block
/// (tag 0) of two fields, the thread's descriptor and the exception. With no
/// handler (@p clos unit, the default) the thread prints the one-line report
/// "Thread N killed on uncaught exception E". A handler that raises does not
/// stop the thread's exit: the thread prints the report of the exception it
/// died of, then the report of what the handler raised.
/// @caller holds the runtime. @raises InvalidArgument
/// "Thread.set_uncaught_handler: neither a closure nor unit".
/// @blocks never.
void set_uncaught_handler(value clos);

/// Turns the report of an uncaught exception on or off for the thread of
/// descriptor @p th, one the module started: with it off, a closure that
/// raises ends its thread with no report (neither the line nor the uncaught
/// handler's call), for a thread whose outcome the program takes itself
/// (result() raises the exception again). On by default. The thread itself
/// may set it while it runs, and its creator before it starts.
/// @caller holds the runtime. @raises InvalidArgument
/// "Thread.set_reports_uncaught: not a thread descriptor", or ": not a
/// thread the thread module started (...)"; Failure
/// "Thread.set_reports_uncaught: only the thread itself, or its creator
/// before it starts, sets its report switch" from any other thread, or once
/// the thread has started; Failure "...: the thread's closure is over".
/// @blocks never.
void set_reports_uncaught(value th, bool on);
/// Whether the thread of descriptor @p th reports an uncaught exception (as
/// its switch reads now, or read when its closure ended); false for a thread
/// the module did not start. Any thread may ask.
/// @caller holds the runtime. @raises InvalidArgument
/// "Thread.reports_uncaught: not a thread descriptor". @blocks never.
bool reports_uncaught(value th);

/// A new key for thread-local values. Under it each thread has a value of its
/// own (local_get, local_set), which the collector sees as a root of that
/// thread, parked or running, and which is dropped when the thread ends (a
/// registered native thread: when it unregisters). A key takes one slot of
/// every thread that sets a value under it, for as long as the process runs:
/// make keys once, not per object (at most KEST_THREAD_LOCAL_SLOTS_MAX).
/// @caller holds the runtime. @raises Failure "Thread.local_key: ..." when no
/// key is left; OutOfMemory.
/// @blocks allocates (a safepoint for collections).
value local_key();

/// The caller's value under @p key, or @p absent when it has none.
/// @caller holds the runtime. @raises InvalidArgument "Thread.local_get: not
/// a thread-local key" when @p key is not a key. @blocks never.
value local_get(value key, value absent);

/// Sets the caller's value under @p key.
/// @caller holds the runtime. @raises InvalidArgument "Thread.local_set: not
/// a thread-local key" when @p key is not a key; OutOfMemory. @blocks never.
void local_set(value key, value v);

/// Drops the caller's value under @p key: local_get returns its default again.
/// @caller holds the runtime. @raises InvalidArgument "Thread.local_clear: not
/// a thread-local key" when @p key is not a key. @blocks never.
void local_clear(value key);

}  // namespace kest::thread

/// Mutexes of language threads, plain or recursive.
///
/// A mutex whose owner ends holding it (its closure returns or raises, an
/// interrupt included; it unregisters; its domain stops) is let go as the
/// owner ends: the next lock of it, by any thread, raises
/// Mutex.OwnerEnded, once, instead of taking it (the state it guarded may
/// be half-changed), and the mutex is free for every lock after.
namespace kest::mutex {

/// The name of the exception a lock raises when the mutex's owner ended
/// without unlocking it (kest_exception_is).
inline constexpr const char* owner_ended_exception = "Mutex.OwnerEnded";

/// A mutex shared by language threads; freed by the collector. Its holder
/// may not lock it again.
/// @caller holds the runtime. @raises SystemError "Mutex.create: ...";
/// OutOfMemory. @blocks allocates (a safepoint for collections).
value create();
/// A recursive mutex: its holder may lock it again (lock, lock_for and
/// try_lock take a further level at once), and it is free once unlocked as
/// many times as it was locked. A condition wait on it gives every level up
/// and takes them all back.
/// @caller holds the runtime. @raises SystemError "Mutex.create_recursive:
/// ..."; OutOfMemory. @blocks allocates (a safepoint for collections).
value create_recursive();
/// Takes @p m.
/// @caller holds the runtime; while another thread holds @p m it gives the
/// runtime up and waits.
/// @raises SystemError "Mutex.lock: the calling thread holds the mutex
/// already ..." for a plain mutex the caller holds; Mutex.OwnerEnded
/// "Mutex.lock: ..." when its owner ended holding it (@p m is then free);
/// InvalidArgument "Mutex.lock: not a mutex"; an interrupt, leaving @p m
/// untaken; what a signal handler raises.
/// @blocks until @p m is free.
void lock(value m);
/// Takes @p m, waiting at most @p seconds for it.
/// @return true when the caller took it; false when the time ran out.
/// @caller holds the runtime; while another thread holds @p m it gives the
/// runtime up and waits.
/// @raises as lock, naming "Mutex.lock_for"; InvalidArgument
/// "Mutex.lock_for: ..." for negative or NaN @p seconds; an interrupt,
/// leaving @p m untaken; what a signal handler raises.
/// @blocks until @p m is free or the time runs out.
bool lock_for(value m, double seconds);
/// Takes @p m if it is free.
/// @return true if the caller took it; false if another thread holds it, or
/// the caller holds it and it is not recursive.
/// @caller holds the runtime. @raises Mutex.OwnerEnded "Mutex.try_lock:
/// ..." as lock; InvalidArgument "Mutex.try_lock: not a mutex".
/// @blocks never.
bool try_lock(value m);
/// Gives @p m up (one level of a recursive mutex).
/// @caller holds the runtime. @raises SystemError "Mutex.unlock: the mutex
/// is not locked" or "Mutex.unlock: the mutex is held by another thread"
/// unless the caller holds it; InvalidArgument "Mutex.unlock: not a mutex".
/// @blocks never.
void unlock(value m);
/// Whether some thread holds @p m now (a snapshot).
/// @caller holds the runtime. @raises InvalidArgument "Mutex.locked: not a
/// mutex". @blocks never.
bool locked(value m);
/// Whether the calling thread holds @p m.
/// @caller holds the runtime. @raises InvalidArgument "Mutex.owned: not a
/// mutex". @blocks never.
bool owned(value m);

}  // namespace kest::mutex

/// Condition variables of language threads.
namespace kest::condition {

/// A condition variable shared by language threads; freed by the collector.
/// @caller holds the runtime. @raises SystemError "Condition.create: ...";
/// OutOfMemory. @blocks allocates (a safepoint for collections).
value create();
/// Releases @p m (held by the caller), waits for a signal with the runtime
/// given up, and takes @p m back before returning. Wake-ups may be spurious:
/// wait in a loop that tests the condition.
/// @caller holds the runtime and @p m.
/// @raises SystemError "Condition.wait: the calling thread does not hold the
/// mutex"; InvalidArgument "Condition.wait: not a condition variable" (or
/// "not a mutex") for a value of the wrong kind; an interrupt, or what a
/// signal handler raises, with @p m held again; Mutex.OwnerEnded
/// "Condition.wait: ..." when a thread that took @p m meanwhile ended
/// holding it, with @p m held again. When such a wait raises an interrupt
/// or a handler's exception instead, the caller's last unlock of @p m leaves
/// it marked, so that the next lock raises Mutex.OwnerEnded.
/// @blocks until signalled, then until the runtime and @p m are free.
void wait(value c, value m);
/// As wait, for @p seconds at most; @p m is held again either way.
/// @return true when signalled; false when the time ran out.
/// @raises as wait; InvalidArgument "Condition.wait_for: ..." for negative
/// or NaN @p seconds; an interrupt, or what a signal handler raises, with
/// @p m held again.
/// @blocks until signalled or the time runs out, then until the runtime and
/// @p m are free.
bool wait_for(value c, value m, double seconds);
/// Waits until @p pred (called holding @p m, in the runtime) is true,
/// re-checking after every wake-up, for @p seconds at most.
/// @return true once @p pred is true; on timeout, @p pred's last value.
/// @raises as wait_for, and what @p pred raises.
/// @blocks as wait_for.
bool wait_for(value c, value m, double seconds, const std::function<bool()>& pred);
/// Wakes one waiter, if any.
/// @caller holds the runtime. @raises InvalidArgument "Condition.signal:
/// not a condition variable". @blocks never.
void signal(value c);
/// Wakes every waiter.
/// @caller holds the runtime. @raises InvalidArgument "Condition.broadcast:
/// not a condition variable". @blocks never.
void broadcast(value c);

}  // namespace kest::condition

#pragma GCC visibility pop
