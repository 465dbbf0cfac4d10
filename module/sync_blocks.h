// Blocks of the module's mutexes and condition variables: kit blocks
// (kit_blocks.h) whose payload holds the state and the POSIX objects
// themselves (the collector never moves a block, so their addresses are
// stable while the block lives).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "kest/value.h"
#include "kit_blocks.h"
#include "wait.h"

namespace kest::sync_blocks {

// The owner word of a mutex whose owner ended while holding it: free, but
// the next lock raises Mutex.OwnerEnded (once) instead of taking it. No
// thread has it as its token.
constexpr uint64_t owner_ended_mark = UINT64_MAX;

// A mutex is its `owner` word: the holder's owner token, 0 when free. It is
// taken by a compare-and-exchange from 0 and given up by the holder's store
// of 0, so a thread that reads its own token there knows it holds the mutex,
// and any other value, however stale, means it does not. A locker that
// finds it taken waits under the guard in the counted wait (kest::waits::
// wait_counted, which states how `waiters` and the owner word pair up); an
// unlock that sees a waiter signals `freed` under the guard.
//
// An owner that ends holding the mutex (its thread's end hook, mutex.cpp)
// stores owner_ended_mark in place of 0; whoever takes the mark (by a
// compare-and-exchange, as from 0) lets the mutex go at once and raises.
struct mutex_block {
  kit::kit_core core;  // core.guard: the wait's guard
  pthread_cond_t freed;
  std::atomic<uint64_t> owner;
  std::atomic<uint32_t> waiters;  // changed under the guard
  // The holder's levels beyond the first, of a recursive mutex; read and
  // written by the holder alone.
  uint32_t depth;
  // The holder took the owner-ended mark without being told of it (a
  // condition wait ended by an exception takes its mutex back whatever it
  // finds): its last unlock stores the mark again in place of 0, so that
  // the next lock is told. Read and written by the holder alone.
  bool untold_owner_ended;
  bool recursive;  // set at creation, never changed
};

// One thread in a condition wait: a node on its stack, queued in the
// condition until a signal takes it (setting `signalled`) or the wait
// abandons it. Guarded by the condition's guard.
struct condition_waiter {
  condition_waiter* next;
  condition_waiter* prev;
  bool signalled;
  pthread_cond_t wake;  // signalled when `signalled` is set; only this waiter waits on it
};

// A condition variable is a queue of waiters, oldest first: a signal wakes
// the oldest still queued, so a wake-up goes to a thread that waited when it
// was sent, never to one that comes later; a waiter that times out or raises
// leaves the queue, passing on a wake-up it was given but will not use.
struct condition_block {
  kit::kit_core core;  // core.guard guards the queue
  condition_waiter* first;
  condition_waiter* last;
};

value make_mutex(bool recursive, const char* operation);
value make_condition();

// The payloads of blocks made above. Raise InvalidArgument "<operation>:
// not a mutex" (or "not a condition variable") for any other value.
mutex_block* mutex_of(value m, const char* operation);
condition_block* condition_of(value c, const char* operation);

// What a system thread is to mutexes: its owner token (unique in the
// process, never 0 nor owner_ended_mark) and the number of mutexes it holds
// (each once, whatever its levels). One thread-local, read once per
// operation: an uncontended lock and unlock touch nothing shared but the
// owner word.
struct lock_owner {
  uint64_t token;
  uint64_t held;
};
lock_owner& this_owner();
inline uint64_t my_owner_token() { return this_owner().token; }

// How a lock_until ended.
enum class lock_result {
  taken,        // the caller holds the mutex
  timed_out,    // the deadline passed first (or a poll found it taken)
  owner_ended,  // it found the owner-ended mark: the mutex is free again and unmarked
};

// Takes `b` for the caller (`me`, this_owner(); never its holder), waiting
// until `d` at most. Gives the runtime up while it waits, labelled `label`;
// raises as kest::waits::wait_until when `interruptible`, leaving `b` as it
// was. The caller roots the mutex's block.
lock_result lock_until(mutex_block* b, lock_owner& me, const waits::deadline& d, bool interruptible,
                       const char* label);
// Gives `b` up; the caller (`me`) holds it (all its levels). It leaves the
// owner-ended mark when the caller holds it untold.
void release(mutex_block* b, lock_owner& me);

// Raises Mutex.OwnerEnded "<operation>: ...".
[[noreturn]] void raise_owner_ended(const char* operation);

}  // namespace kest::sync_blocks
