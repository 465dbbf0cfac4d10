// Heap blocks of the module's mutexes and condition variables: custom blocks
// whose payload holds the state and the POSIX objects themselves (the
// collector never moves a block, so their addresses are stable while the
// block lives).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "kest/value.h"
#include "wait.h"

namespace kest::sync_blocks {

// A mutex is its `owner` word: the holder's owner token, 0 when free. It is
// taken by a compare-and-exchange from 0 and given up by the holder's store
// of 0, so a thread that reads its own token there knows it holds the mutex,
// and any other value, however stale, means it does not. A locker that
// finds it taken waits under `guard` (kest::waits), counted in `waiters`;
// an unlock that sees a waiter signals `freed` under `guard`. The store of 0
// and the load of `waiters` (unlock), and the increment of `waiters` and the
// compare-and-exchange (a waiter, under `guard`), are all sequentially
// consistent, so one of the two sees the other: an unlock never leaves a
// counted waiter asleep on a free mutex.
struct mutex_block {
  std::atomic<uint64_t> owner;
  std::atomic<uint32_t> waiters;  // changed under `guard`
  pthread_mutex_t guard;          // a leaf, held only for the steps above
  pthread_cond_t freed;
  bool made;  // false until the POSIX objects exist: the finalizer tests it
  // Every made block is linked here while it lives (fork_child.cpp).
  mutex_block* next;
  mutex_block* prev;
};

// One thread in a condition wait: a node on its stack, queued in the
// condition until a signal takes it (setting `signalled`) or the wait
// abandons it. Guarded by the condition's `guard`.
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
  pthread_mutex_t guard;  // a leaf: guards the queue
  condition_waiter* first;
  condition_waiter* last;
  bool made;  // false until `guard` exists: the finalizer tests it
  condition_block* next;  // as for mutex_block
  condition_block* prev;
};

value make_mutex();
value make_condition();

// The payloads of blocks made above. Raise InvalidArgument naming
// `operation` for any other value.
mutex_block* mutex_of(value m, const char* operation);
condition_block* condition_of(value c, const char* operation);

// The calling system thread's owner token: unique in the process, never 0.
uint64_t my_owner_token();

// Takes `b` for the caller (the token `me`), waiting until `d` at most.
// true when taken. Gives the runtime up while it waits; raises as
// kest::waits::wait_until when `interruptible`, leaving `b` as it was.
// The caller roots the mutex's block.
bool lock_until(mutex_block* b, uint64_t me, const waits::deadline& d, bool interruptible, const char* operation);
// Gives `b` up; the caller holds it.
void release(mutex_block* b);

// A fork child re-makes the POSIX objects of every live block in place
// (fork_child.cpp): the copies may be held by, or count as waiters, threads
// that do not exist there. watch_forks() sets that up once, as the thread
// library's fork-child hook. track() links a made block, untrack() unlinks it
// before its objects are destroyed.
void watch_forks();
void track(mutex_block* b);
void untrack(mutex_block* b);
void track(condition_block* b);
void untrack(condition_block* b);

}  // namespace kest::sync_blocks
