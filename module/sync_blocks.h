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
};

value make_mutex();
value make_condition();

// The payloads of blocks made above. Raise InvalidArgument naming
// `operation` for any other value.
mutex_block* mutex_of(value m, const char* operation);
pthread_cond_t* condition_of(value c, const char* operation);

// The calling system thread's owner token: unique in the process, never 0.
uint64_t my_owner_token();

}  // namespace kest::sync_blocks
