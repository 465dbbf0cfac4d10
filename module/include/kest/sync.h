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
/// handler, with nothing of the wait left behind). A wait gives the runtime
/// up, so the domain's other threads run and collections go on meanwhile;
/// kest::thread::status shows a waiting thread as blocked in the operation
/// ("Queue.pop", "Queue.push", "Semaphore.acquire", "Event.wait",
/// "Barrier.wait"). A value of the wrong kind passed for an object raises
/// InvalidArgument naming the operation.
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

/// FIFO queues of values, unbounded or bounded.
///
/// Values in a queue are kept alive by it, and only by it: a popped value's
/// place is emptied, and an unreachable queue is collected with what it holds.
/// After close, push raises Queue.Closed, and pop returns the values left and
/// then raises Queue.Closed; every thread waiting in either is woken.
namespace kest::queue {

/// The name of the exception a closed queue raises (kest_exception_is).
inline constexpr const char* closed_exception = "Queue.Closed";

/// A new queue holding at most @p capacity values, or any number for 0.
/// @caller holds the runtime. @raises InvalidArgument "Queue.create: ..." for
/// a negative @p capacity; SystemError "Queue.create: ..."; OutOfMemory.
/// @blocks allocates (a safepoint for collections).
value create(intptr_t capacity = 0);

/// Appends @p v, waiting while the queue is full.
/// @caller holds the runtime. @raises Queue.Closed "Queue.push: ..." once the
/// queue is closed (before or during the wait); InvalidArgument "Queue.push";
/// OutOfMemory (an unbounded queue grows); an interrupt or a signal handler's
/// exception. @blocks while the queue is full; allocates.
void push(value q, value v);
/// As push, but gives up after @p seconds.
/// @return true when @p v was appended, false when the time ran out.
/// @raises as push, and InvalidArgument "Queue.push_for: ..." for bad seconds.
/// @blocks at most @p seconds while the queue is full.
bool push_for(value q, value v, double seconds);
/// Appends @p v if there is room now.
/// @return whether it did. @raises as push (never waits).
/// @blocks never waits; allocates.
bool try_push(value q, value v);

/// Takes the oldest value, waiting while the queue is empty.
/// @caller holds the runtime. @raises Queue.Closed "Queue.pop: ..." when the
/// queue is closed and empty (before or during the wait); InvalidArgument
/// "Queue.pop"; an interrupt or a signal handler's exception.
/// @blocks while the queue is empty.
value pop(value q);
/// As pop, but gives up after @p seconds.
/// @return the value, or nothing when the time ran out.
/// @raises as pop, and InvalidArgument "Queue.pop_for: ..." for bad seconds.
/// @blocks at most @p seconds while the queue is empty.
std::optional<value> pop_for(value q, double seconds);
/// Takes the oldest value if there is one now.
/// @return the value, or nothing. @raises as pop (never waits).
/// @blocks never.
std::optional<value> try_pop(value q);

/// The number of values in the queue now (a snapshot).
/// @caller holds the runtime. @raises InvalidArgument "Queue.size".
/// @blocks never.
intptr_t size(value q);
/// Closes the queue (again: nothing more happens) and wakes its waiters.
/// @caller holds the runtime. @raises InvalidArgument "Queue.close".
/// @blocks never.
void close(value q);
/// Whether the queue is closed.
/// @caller holds the runtime. @raises InvalidArgument "Queue.is_closed".
/// @blocks never.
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
/// @caller holds the runtime. @raises InvalidArgument "Semaphore.acquire";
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
/// @raises InvalidArgument "Semaphore.try_acquire". @blocks never.
bool try_acquire(value s);
/// Adds @p n to the count and wakes as many waiters.
/// @caller holds the runtime. @raises Failure "Semaphore.release: ..." when
/// the count would pass the bound, or for a semaphore without one pass
/// INTPTR_MAX (the count is left as it was);
/// InvalidArgument "Semaphore.release: ..." for an @p n below 1.
/// @blocks never.
void release(value s, intptr_t n = 1);
/// The count now (a snapshot).
/// @caller holds the runtime. @raises InvalidArgument "Semaphore.count".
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
/// @caller holds the runtime. @raises InvalidArgument "Event.set".
/// @blocks never.
void set(value e);
/// Clears the flag.
/// @caller holds the runtime. @raises InvalidArgument "Event.clear".
/// @blocks never.
void clear(value e);
/// Whether the flag is set.
/// @caller holds the runtime. @raises InvalidArgument "Event.is_set".
/// @blocks never.
bool is_set(value e);
/// Returns once the flag is set (at once if it is).
/// @caller holds the runtime. @raises InvalidArgument "Event.wait"; an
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
namespace kest::barrier {

/// The name of the exception a broken barrier raises (kest_exception_is).
inline constexpr const char* broken_exception = "Barrier.Broken";

/// What a party learns from its wait.
struct arrival {
  intptr_t index;  ///< its place in the round: 0 for the first to arrive, parties - 1 for the last
  bool last;       ///< whether it was the last (its arrival released the others)
};

/// A new barrier of @p parties parties.
/// @caller holds the runtime. @raises InvalidArgument "Barrier.create: ..."
/// for fewer than 1; SystemError "Barrier.create: ..."; OutOfMemory.
/// @blocks allocates (a safepoint for collections).
value create(intptr_t parties);
/// Arrives and waits for the round's other parties.
/// @caller holds the runtime. @raises Barrier.Broken "Barrier.wait: ..." when
/// the barrier is broken, or breaks during the wait; InvalidArgument
/// "Barrier.wait"; an interrupt or a signal handler's exception (which
/// break the barrier for the others). @blocks until the last party arrives.
arrival wait(value b);
/// As wait, but gives up after @p seconds, breaking the barrier for the
/// others (0 breaks it unless this party is the last).
/// @return the arrival, or nothing when the time ran out.
/// @raises as wait, and InvalidArgument "Barrier.wait_for: ..." for bad seconds.
/// @blocks at most @p seconds.
std::optional<arrival> wait_for(value b, double seconds);
/// Breaks the barrier: its waiters raise Barrier.Broken, and so does every
/// wait until reset.
/// @caller holds the runtime. @raises InvalidArgument "Barrier.abort".
/// @blocks never.
void abort(value b);
/// Makes the barrier whole and empty again; parties waiting at the time
/// raise Barrier.Broken.
/// @caller holds the runtime. @raises InvalidArgument "Barrier.reset".
/// @blocks never.
void reset(value b);
/// The number of parties.
/// @caller holds the runtime. @raises InvalidArgument "Barrier.parties".
/// @blocks never.
intptr_t parties(value b);
/// The number of parties waiting now (a snapshot).
/// @caller holds the runtime. @raises InvalidArgument "Barrier.waiting".
/// @blocks never.
intptr_t waiting(value b);
/// Whether the barrier is broken.
/// @caller holds the runtime. @raises InvalidArgument "Barrier.is_broken".
/// @blocks never.
bool is_broken(value b);

}  // namespace kest::barrier

#pragma GCC visibility pop
