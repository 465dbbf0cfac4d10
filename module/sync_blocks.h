// Heap blocks of the module's mutexes and condition variables: custom blocks
// whose payload holds the POSIX object itself (the collector never moves a
// block, so the object's address is stable while the block lives).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "kest/value.h"

namespace kest::sync_blocks {

struct mutex_block {
  pthread_mutex_t mutex;
  // The holder's owner token, 0 when free. Written only by the holder (after
  // it took the mutex, and cleared before it lets go), so a thread that reads
  // its own token here knows it holds the mutex; any other value, however
  // stale, means it does not. Relaxed accesses suffice for that test.
  std::atomic<uint64_t> owner;
  bool made;  // false until pthread_mutex_init succeeded: the finalizer tests it
  // Every made block is linked here while it lives (fork_child.cpp).
  mutex_block* next;
  mutex_block* prev;
};

struct condition_block {
  pthread_cond_t cond;
  bool made;  // false until pthread_cond_init succeeded: the finalizer tests it
  condition_block* next;  // as for mutex_block
  condition_block* prev;
};

value make_mutex();
value make_condition();

// The payloads of blocks made above. Raise InvalidArgument naming
// `operation` for any other value.
mutex_block* mutex_of(value m, const char* operation);
pthread_cond_t* condition_of(value c, const char* operation);

// The calling system thread's owner token: unique in the process, never 0.
uint64_t my_owner_token();

// A fork child re-makes the POSIX object of every live block in place
// (fork_child.cpp): the copies may be held by, or count as waiters, threads
// that do not exist there. watch_forks() sets that up once, as the thread
// library's fork-child hook. track() links a made block, untrack() unlinks it
// before its object is destroyed.
void watch_forks();
void track(mutex_block* b);
void untrack(mutex_block* b);
void track(condition_block* b);
void untrack(condition_block* b);

}  // namespace kest::sync_blocks
