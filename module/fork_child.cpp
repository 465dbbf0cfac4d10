// Mutexes and condition variables of the module in a fork child.
//
// The child has only the thread that forked, and the POSIX object inside
// every block is a copy: a mutex may be held, and a condition variable may
// count waiters, for threads that do not exist there. Used as they are, a
// lock of such a mutex would wait for ever, and so would destroying such a
// condition variable when the collector finalizes its block. So the child
// re-makes every live block's object in place, before anything else runs
// there (a pthread_atfork handler), and never destroys the copies:
// - a mutex held by the forking thread (its owner token) is re-made held by
//   it; every other mutex is re-made free, since its holder is gone;
// - a condition variable is re-made with no waiters (the forking thread held
//   its runtime, so it was not waiting).
// The master lock and termination statuses of the thread library follow the
// same rule (the library's fork hook re-makes them).
//
// registry_lock guards both lists; it is a leaf lock, held only to link and
// unlink, by a runtime holder making a block or by the collector finalizing
// one. A fork through kest_fork happens while the forking thread holds the
// only running domain's runtime, so nobody holds it then; the child re-makes
// it anyway, for a fork made some other way.
#include <pthread.h>

#include "sync_blocks.h"

namespace kest::sync_blocks {

namespace {

pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
mutex_block* live_mutexes = nullptr;         // guarded by registry_lock
condition_block* live_conditions = nullptr;  // guarded by registry_lock

template <class Block>
void link(Block*& head, Block* b) {
  pthread_mutex_lock(&registry_lock);
  b->prev = nullptr;
  b->next = head;
  if (head != nullptr) head->prev = b;
  head = b;
  pthread_mutex_unlock(&registry_lock);
}

template <class Block>
void unlink(Block*& head, Block* b) {
  pthread_mutex_lock(&registry_lock);
  if (b->prev != nullptr) b->prev->next = b->next;
  else head = b->next;
  if (b->next != nullptr) b->next->prev = b->prev;
  pthread_mutex_unlock(&registry_lock);
}

// Runs in the child, where this is the only thread. Results not examined:
// default mutexes and condition variables are made without allocating and
// cannot fail, and a child has nobody to report a failure to here.
void remake_in_child() {
  pthread_mutex_init(&registry_lock, nullptr);
  const uint64_t me = my_owner_token();
  for (mutex_block* b = live_mutexes; b != nullptr; b = b->next) {
    pthread_mutex_init(&b->mutex, nullptr);
    if (b->owner.load(std::memory_order_relaxed) == me) pthread_mutex_lock(&b->mutex);
    else b->owner.store(0, std::memory_order_relaxed);
  }
  for (condition_block* b = live_conditions; b != nullptr; b = b->next) pthread_cond_init(&b->cond, nullptr);
}

}  // namespace

int watch_forks() {
  // Once per process; thread-safe as a function-local static.
  static const int rc = pthread_atfork(nullptr, nullptr, remake_in_child);
  return rc;
}

void track(mutex_block* b) { link(live_mutexes, b); }
void untrack(mutex_block* b) { unlink(live_mutexes, b); }
void track(condition_block* b) { link(live_conditions, b); }
void untrack(condition_block* b) { unlink(live_conditions, b); }

}  // namespace kest::sync_blocks
