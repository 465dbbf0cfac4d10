/// @file
/// The thread module that language code uses: threads, mutexes and condition
/// variables, over the thread library's primitives.
///
/// Every function is called by a thread that holds its domain's runtime; a
/// call from any other thread (one bound to no domain, or a registered native
/// thread outside the runtime) ends the process with a fatal error naming the
/// operation, since such a thread cannot receive an exception.
/// Blocking operations (join, a contended lock, a wait) give the runtime up
/// while they wait, so the domain's other threads run meanwhile.
///
/// The thread library is initialized once per process, on the first thread
/// operation or by thread::init(); initialization needs exactly one running
/// domain.
///
/// In a fork child (kest_fork) only the forking thread exists. Threads,
/// mutexes and condition variables work there as before: a mutex the forking
/// thread held stays held by it, every other mutex is free, and no condition
/// variable has waiters. A thread that did not survive the fork never ends in
/// the child: joining it there waits for ever. A child forked by a thread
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
/// made; InvalidArgument "Thread.create" when @p clos is not a closure;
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
/// "Thread.join: the domain is stopping, ..." when @p th is the first thread
/// of the caller's domain and that domain stops; InvalidArgument
/// "Thread.join" when @p th is not a thread descriptor; what a pending signal
/// handler raises as the wait begins.
/// @blocks until the thread ends.
void join(value th);

/// The calling thread's descriptor.
/// @caller holds the runtime. @raises as init, the first time.
/// @blocks never.
value self();

/// A descriptor's thread number: 0 for the thread that initialized the
/// library, then counting up across all domains.
/// @caller holds the runtime. @raises InvalidArgument "Thread.id" when @p th
/// is not a thread descriptor. @blocks never.
intptr_t id(value th);

/// Lets another thread of the domain run if one waits for the runtime.
/// @caller holds the runtime. @raises what a pending signal handler raises.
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

/// Turns the turn-taking statistics on or off for the process (off at
/// first): while on, each thread keeps how long it held the runtime, how long
/// it waited for it, how often it took it, how many switches a tick forced
/// and how often it yielded it (kest_thread_stats in kest/threads.h).
/// @caller holds the runtime. @raises nothing. @blocks never.
void enable_stats(bool on);

/// The figures of the thread of descriptor @p th, running or ended.
/// @caller holds the runtime. @raises InvalidArgument "Thread.stats" when
/// @p th is not a thread descriptor. @blocks never.
kest_thread_stats stats(value th);

/// The caller's domain's sums over its threads and its current number of
/// threads waiting for the runtime.
/// @caller holds the runtime. @raises nothing. @blocks never.
kest_thread_domain_stats domain_stats();

/// Starts the timeline trace, written to @p path (or, when it runs already,
/// names another file for it): a Chrome trace-event JSON file, written at
/// process exit, at the library's cleanup and by write_trace
/// (kest_thread_trace_start in kest/threads.h; docs/tracing.md).
/// @caller holds the runtime.
/// @raises InvalidArgument "Thread.start_trace" for a null or empty @p path;
/// SystemError "Thread.start_trace: ..." when it cannot start.
/// @blocks never.
void start_trace(const char* path);

/// Writes the trace file now, with everything recorded so far.
/// @caller holds the runtime.
/// @raises SystemError "Thread.write_trace: ..." when the trace was not
/// started or the file cannot be written.
/// @blocks while the file is written (holding the runtime).
void write_trace();

/// Names the calling system thread as the OS shows it (the kernel keeps at
/// most 15 bytes), and keeps the whole name for name(). A refusal by the OS
/// is a runtime warning at most.
/// @caller holds the runtime. @raises InvalidArgument "Thread.set_name" for a
/// null @p name; OutOfMemory. @blocks never.
void set_name(const char* name);

/// The name the thread of descriptor @p th last gave itself with set_name,
/// whole, as a string; the empty string when it never did. Any thread may
/// ask about any thread, ended ones included.
/// @caller holds the runtime. @raises InvalidArgument "Thread.name" when
/// @p th is not a thread descriptor; OutOfMemory.
/// @blocks allocates (a safepoint for collections).
value name(value th);

/// The OS thread id (gettid) of the thread of descriptor @p th, as traces,
/// `perf`, `gdb` and /proc show it; 0 while its system thread has not begun.
/// An ended thread keeps the id it had.
/// @caller holds the runtime. @raises InvalidArgument "Thread.native_id".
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
  /// for a blocking section of native code; otherwise null. Static storage.
  const char* blocked_in;
};

/// Where the thread of descriptor @p th stands, read without stopping it: a
/// snapshot, which the thread may have left by the time the caller looks.
/// The caller itself is always running.
/// @caller holds the runtime. @raises InvalidArgument "Thread.status".
/// @blocks never.
thread_status status(value th);

/// Whether the thread of descriptor @p th has not ended yet (a snapshot, as
/// status()).
/// @caller holds the runtime. @raises InvalidArgument "Thread.alive".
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
/// "Thread.set_uncaught_handler" when @p clos is neither a closure nor unit.
/// @blocks never.
void set_uncaught_handler(value clos);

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
/// @caller holds the runtime. @raises InvalidArgument "Thread.local_get" when
/// @p key is not a key. @blocks never.
value local_get(value key, value absent);

/// Sets the caller's value under @p key.
/// @caller holds the runtime. @raises InvalidArgument "Thread.local_set" when
/// @p key is not a key; OutOfMemory. @blocks never.
void local_set(value key, value v);

/// Drops the caller's value under @p key: local_get returns its default again.
/// @caller holds the runtime. @raises InvalidArgument "Thread.local_clear"
/// when @p key is not a key. @blocks never.
void local_clear(value key);

}  // namespace kest::thread

/// Mutexes of language threads.
namespace kest::mutex {

/// A mutex shared by language threads; freed by the collector.
/// @caller holds the runtime. @raises SystemError "Mutex.create: ...";
/// OutOfMemory. @blocks allocates (a safepoint for collections).
value create();
/// Takes @p m.
/// @caller holds the runtime; while another thread holds @p m it gives the
/// runtime up and waits.
/// @raises SystemError "Mutex.lock: ..." if the caller holds it already;
/// InvalidArgument if @p m is not a mutex; what a pending signal handler
/// raises as the wait begins.
/// @blocks until @p m is free.
void lock(value m);
/// Takes @p m if it is free.
/// @return true if the caller took it; false if another thread (or the
/// caller) holds it.
/// @caller holds the runtime. @raises InvalidArgument if @p m is not a mutex.
/// @blocks never.
bool try_lock(value m);
/// Gives @p m up.
/// @caller holds the runtime. @raises SystemError "Mutex.unlock: ..." unless
/// the caller holds it; InvalidArgument if @p m is not a mutex.
/// @blocks never.
void unlock(value m);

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
/// @raises SystemError "Condition.wait: ..." if the caller does not hold
/// @p m; InvalidArgument if @p c or @p m is of the wrong kind; what a pending
/// signal handler raises as the wait begins (with @p m still held).
/// @blocks until signalled, then until the runtime and @p m are free.
void wait(value c, value m);
/// Wakes one waiter, if any.
/// @caller holds the runtime. @raises InvalidArgument if @p c is not a
/// condition. @blocks never.
void signal(value c);
/// Wakes every waiter.
/// @caller holds the runtime. @raises InvalidArgument if @p c is not a
/// condition. @blocks never.
void broadcast(value c);

}  // namespace kest::condition

#pragma GCC visibility pop
