/// @file
/// The synchronization kit of language threads: queues, semaphores, events
/// and barriers, built on the thread library's waits.
///
/// Every object here is a heap value, freed by the collector once
/// unreachable, and may be shared by threads of any domains. Every function
/// is called by a thread that holds its domain's runtime (another caller is
/// a fatal error naming the operation, as for kest/thread.h). Each wait has
/// three forms: untimed, timed (`_for`, a number of seconds: 0 polls, +inf
/// waits for ever, a negative value or NaN raises InvalidArgument naming the
/// operation; measured on CLOCK_MONOTONIC), and interruptible (every wait
/// ends with the exception of kest::thread::interrupt, or of a signal
/// handler, with nothing of the wait left behind; an interrupt wins over a
/// push, a release or a set that comes right after it, which is left for
/// other threads). A wait gives the runtime
/// up, so the domain's other threads run and collections go on meanwhile;
/// kest::thread::status shows a waiting thread as blocked in the operation
/// ("Queue.pop", "Queue.push", "Queue.join", "Semaphore.acquire",
/// "Event.wait", "Barrier.wait"), the same label for the timed and polling
/// forms. A value of the wrong kind passed for an object raises
/// InvalidArgument naming the operation and what it takes ("Queue.pop: not
/// a queue").
///
/// No wait here is a cancellation point: a thread cancelled (pthread_cancel)
/// while it waits stays in the wait until the object lets it go (a push or
/// pop, a release, set, the last party, close, abort or reset) or its time
/// is out, and the cancellation acts at the thread's next cancellation point
/// after that. A thread cancelled in an untimed wait that nothing ends never
/// ends, and a join of it waits for ever: interrupt it instead, or end the
/// wait through the object.
#pragma once

#include <cstdint>
#include <optional>

#include "kest/value.h"

#pragma GCC visibility push(default)  // the exported API

/// Queues of values, unbounded or bounded: FIFO, LIFO, or by priority.
///
/// Values in a queue are kept alive by it, and only by it: a popped, cleared
/// or dropped value's place is emptied, and an unreachable queue is collected
/// with what it holds. After close (or shutdown), push raises Queue.Closed,
/// and pop returns the values left and then raises Queue.Closed; every
/// thread waiting in either is woken. A queue also counts its tasks: every
/// value pushed is a task until task_done marks one done, and join waits
/// until none is left.
namespace kest::queue {

/// The name of the exception a closed queue raises (kest_exception_is).
inline constexpr const char* closed_exception = "Queue.Closed";

/// A new FIFO queue (pop takes the oldest value) holding at most
/// @p capacity values, or any number for 0.
/// @caller holds the runtime. @raises InvalidArgument "Queue.create: ..." for
/// a negative @p capacity; SystemError "Queue.create: ..."; OutOfMemory.
/// @blocks allocates (a safepoint for collections).
value create(intptr_t capacity = 0);
/// A new LIFO queue: pop takes the newest value. Otherwise as create.
/// @caller holds the runtime. @raises as create, naming
/// "Queue.create_lifo". @blocks allocates.
value create_lifo(intptr_t capacity = 0);
/// A new priority queue: pop takes the value of the lowest priority, the
/// oldest of those when several share it (push's @p priority). Otherwise as
/// create.
/// @caller holds the runtime. @raises as create, naming
/// "Queue.create_priority". @blocks allocates.
value create_priority(intptr_t capacity = 0);

/// Appends @p v, waiting while the queue is full. @p priority orders it in
/// a priority queue (from -2^62 to 2^62 - 1); other queues take only 0.
/// @caller holds the runtime. @raises Queue.Closed "Queue.push: ..." once the
/// queue is closed (before or during the wait); InvalidArgument "Queue.push:
/// not a queue"; InvalidArgument "Queue.push: ..." for a priority out of
/// range or given to a queue that is not a priority queue; OutOfMemory (a
/// queue grows); an interrupt or a signal handler's exception.
/// @blocks while the queue is full; allocates.
void push(value q, value v, intptr_t priority = 0);
/// As push, but gives up after @p seconds.
/// @return true when @p v was appended, false when the time ran out.
/// @raises as push, and InvalidArgument "Queue.push_for: ..." for bad seconds.
/// @blocks at most @p seconds while the queue is full.
bool push_for(value q, value v, double seconds, intptr_t priority = 0);
/// Appends @p v if there is room now.
/// @return whether it did. @raises as push (never waits).
/// @blocks never waits; allocates.
bool try_push(value q, value v, intptr_t priority = 0);

/// Takes the next value (the oldest, the newest or the first by priority,
/// as the queue was made), waiting while the queue is empty.
/// @caller holds the runtime. @raises Queue.Closed "Queue.pop: ..." when the
/// queue is closed and empty (before or during the wait, or shut down at
/// once); InvalidArgument "Queue.pop: not a queue"; an interrupt or a signal
/// handler's exception.
/// @blocks while the queue is empty.
value pop(value q);
/// As pop, but gives up after @p seconds.
/// @return the value, or nothing when the time ran out.
/// @raises as pop, and InvalidArgument "Queue.pop_for: ..." for bad seconds.
/// @blocks at most @p seconds while the queue is empty.
std::optional<value> pop_for(value q, double seconds);
/// Takes the next value if there is one now.
/// @return the value, or nothing. @raises as pop (never waits).
/// @blocks never.
std::optional<value> try_pop(value q);

/// Marks one task done: the value a consumer popped has been dealt with.
/// @caller holds the runtime. @raises Failure "Queue.task_done: ..." when
/// every task is done already; InvalidArgument "Queue.task_done: not a
/// queue". @blocks never.
void task_done(value q);
/// Waits until every value pushed has been marked done (values dropped by
/// clear or shutdown count as done).
/// @caller holds the runtime. @raises InvalidArgument "Queue.join: not a
/// queue"; an interrupt or a signal handler's exception.
/// @blocks until no task is left.
void join(value q);
/// As join, but gives up after @p seconds (0 polls).
/// @return true when no task is left, false when the time ran out.
/// @raises as join, and InvalidArgument "Queue.join_for: ..." for bad seconds.
/// @blocks at most @p seconds.
bool join_for(value q, double seconds);

/// The number of values in the queue now (a snapshot).
/// @caller holds the runtime. @raises InvalidArgument "Queue.size: not a
/// queue". @blocks never.
intptr_t size(value q);
/// The most values the queue holds, 0 for unbounded.
/// @caller holds the runtime. @raises InvalidArgument "Queue.capacity: not a
/// queue". @blocks never.
intptr_t capacity(value q);
/// The number of threads waiting in pop or push now (a snapshot).
/// @caller holds the runtime. @raises InvalidArgument "Queue.waiting: not a
/// queue". @blocks never.
intptr_t waiting(value q);
/// Drops the values of the queue, waking pushers that wait for room. The
/// values a woken popper has set aside for itself stay for it. Dropped
/// values count as done tasks.
/// @caller holds the runtime. @raises InvalidArgument "Queue.clear: not a
/// queue". @blocks never.
void clear(value q);
/// Closes the queue (again: nothing more happens) and wakes its waiters.
/// @caller holds the runtime. @raises InvalidArgument "Queue.close: not a
/// queue". @blocks never.
void close(value q);
/// Closes the queue; with @p immediate its values are dropped too (counted
/// as done tasks), so every popper raises Queue.Closed at once, a woken
/// one included. Without it, as close.
/// @caller holds the runtime. @raises InvalidArgument "Queue.shutdown: not
/// a queue". @blocks never.
void shutdown(value q, bool immediate);
/// Whether the queue is closed.
/// @caller holds the runtime. @raises InvalidArgument "Queue.is_closed: not
/// a queue". @blocks never.
bool is_closed(value q);

}  // namespace kest::queue

/// Counting semaphores, with an optional upper bound.
namespace kest::semaphore {

/// A new semaphore whose count starts at @p initial; a @p bound other than 0
/// is the most the count may reach (a release above it raises).
/// @caller holds the runtime. @raises InvalidArgument "Semaphore.create: ..."
/// for a negative count or bound, or an initial count above the bound;
/// SystemError "Semaphore.create: ..."; OutOfMemory.
/// @blocks allocates (a safepoint for collections).
value create(intptr_t initial, intptr_t bound = 0);
/// Takes one from the count, waiting while it is 0.
/// @caller holds the runtime. @raises InvalidArgument "Semaphore.acquire: not a semaphore";
/// an interrupt or a signal handler's exception.
/// @blocks while the count is 0.
void acquire(value s);
/// As acquire, but gives up after @p seconds.
/// @return true when it took one, false when the time ran out.
/// @raises as acquire, and InvalidArgument "Semaphore.acquire_for: ..." for
/// bad seconds. @blocks at most @p seconds.
bool acquire_for(value s, double seconds);
/// Takes one from the count if it is not 0.
/// @return whether it did. @caller holds the runtime.
/// @raises InvalidArgument "Semaphore.try_acquire: not a semaphore". @blocks never.
bool try_acquire(value s);
/// Adds @p n to the count and wakes as many waiters.
/// @caller holds the runtime. @raises Failure "Semaphore.release: ..." when
/// the count would pass the bound, or for a semaphore without one pass
/// INTPTR_MAX (the count is left as it was);
/// InvalidArgument "Semaphore.release: ..." for an @p n below 1.
/// @blocks never.
void release(value s, intptr_t n = 1);
/// The count now (a snapshot).
/// @caller holds the runtime. @raises InvalidArgument "Semaphore.count: not a semaphore".
/// @blocks never.
intptr_t count(value s);

}  // namespace kest::semaphore

/// Events: a flag that threads wait to see set.
namespace kest::event {

/// A new event, not set.
/// @caller holds the runtime. @raises SystemError "Event.create: ...";
/// OutOfMemory. @blocks allocates (a safepoint for collections).
value create();
/// Sets the flag and wakes every waiter; each of them returns, even if the
/// flag is cleared again before it runs.
/// @caller holds the runtime. @raises InvalidArgument "Event.set: not an event".
/// @blocks never.
void set(value e);
/// Clears the flag.
/// @caller holds the runtime. @raises InvalidArgument "Event.clear: not an event".
/// @blocks never.
void clear(value e);
/// Whether the flag is set.
/// @caller holds the runtime. @raises InvalidArgument "Event.is_set: not an event".
/// @blocks never.
bool is_set(value e);
/// Returns once the flag is set (at once if it is).
/// @caller holds the runtime. @raises InvalidArgument "Event.wait: not an event"; an
/// interrupt or a signal handler's exception. @blocks until a set.
void wait(value e);
/// As wait, but gives up after @p seconds.
/// @return true when the flag was set, false when the time ran out.
/// @raises as wait, and InvalidArgument "Event.wait_for: ..." for bad seconds.
/// @blocks at most @p seconds.
bool wait_for(value e, double seconds);

}  // namespace kest::event

/// Barriers: a fixed number of parties wait for each other.
///
/// Each wait returns when the last of the parties arrives, and the barrier
/// is then ready for the next round. It breaks when a waiter's time runs out
/// or it is interrupted (its exception ends its own wait), or by abort: every
/// party waiting raises Barrier.Broken, as does every later wait, until reset.
/// An interrupt or a signal that comes once the waiter's round is over ends
/// no wait and breaks nothing: the wait returns (or raises) as its round
/// ended, and an interrupt is raised at the next safepoint.
///
/// A barrier may have an action: a closure the last party of each round
/// applies to unit, in its own thread, before any party of the round is
/// released (the others keep waiting meanwhile; a party that arrives then
/// waits for the round to end, and arrives in the next). When the action
/// raises, the barrier breaks and every party of the round raises that
/// exception, the last one included. A wait at its own barrier by the
/// action raises Failure "Barrier.wait: called by the barrier's own action
/// ..." (the round would wait for it for ever).
namespace kest::barrier {

/// The name of the exception a broken barrier raises (kest_exception_is).
inline constexpr const char* broken_exception = "Barrier.Broken";

/// What a party learns from its wait.
struct arrival {
  intptr_t index;  ///< its place in the round: 0 for the first to arrive, parties - 1 for the last
  bool last;       ///< whether it was the last (its arrival released the others)
};

/// A new barrier of @p parties parties, with @p action (a closure; unit for
/// none), which the barrier keeps alive.
/// @caller holds the runtime. @raises InvalidArgument "Barrier.create: ..."
/// for fewer than 1 party or an action that is neither a closure nor unit;
/// SystemError "Barrier.create: ..."; OutOfMemory.
/// @blocks allocates (a safepoint for collections).
value create(intptr_t parties, value action = kest_unit);
/// Arrives and waits for the round's other parties.
/// @caller holds the runtime. @raises Barrier.Broken "Barrier.wait: ..." when
/// the barrier is broken, or breaks during the wait; what the action raised
/// in this round; Failure "Barrier.wait: called by the barrier's own action
/// ..." from its action; InvalidArgument "Barrier.wait: not a barrier"; an
/// interrupt or a signal handler's exception (which break the barrier for
/// the others while the round is on). @blocks until the last party arrives
/// and the round's action has run.
arrival wait(value b);
/// As wait, but gives up after @p seconds, breaking the barrier for the
/// others (0 breaks it unless this party is the last).
/// @return the arrival, or nothing when the time ran out.
/// @raises as wait, and InvalidArgument "Barrier.wait_for: ..." for bad seconds.
/// @blocks at most @p seconds.
std::optional<arrival> wait_for(value b, double seconds);
/// Breaks the barrier: its waiters raise Barrier.Broken, and so does every
/// wait until reset.
/// @caller holds the runtime. @raises InvalidArgument "Barrier.abort: not a barrier".
/// @blocks never.
void abort(value b);
/// Makes the barrier whole and empty again; parties waiting at the time
/// raise Barrier.Broken.
/// @caller holds the runtime. @raises InvalidArgument "Barrier.reset: not a barrier".
/// @blocks never.
void reset(value b);
/// The number of parties.
/// @caller holds the runtime. @raises InvalidArgument "Barrier.parties: not a barrier".
/// @blocks never.
intptr_t parties(value b);
/// The number of parties waiting now (a snapshot).
/// @caller holds the runtime. @raises InvalidArgument "Barrier.waiting: not a barrier".
/// @blocks never.
intptr_t waiting(value b);
/// Whether the barrier is broken.
/// @caller holds the runtime. @raises InvalidArgument "Barrier.is_broken: not a barrier".
/// @blocks never.
bool is_broken(value b);

}  // namespace kest::barrier

#pragma GCC visibility pop
