// The module in a fork child: its one fork-child hook re-makes the mutexes,
// then the condition variables, then the synchronization kit's blocks
// (kit_blocks.cpp, which states their rule).
//
// The child has only the thread that forked, and the state inside every
// block is a copy: a mutex may be held, and its guard locked or its waiters
// counted, and a condition variable may queue waiters, for threads that do
// not exist there. Used as they are, a lock of such a mutex would wait for
// ever. So the child of kest_fork re-makes every live block's state in
// place, from the thread library's fork-child hook (the last step of the
// child's rebuild, whose order threads/st_fork_child.cpp states), and never
// destroys the copies of the POSIX objects:
// - a mutex held by the forking thread (its owner token) stays held by it;
//   every other mutex is free, since its holder is gone; none has waiters;
// - a condition variable has no waiters (the forking thread held its
//   runtime, so it was not waiting).
//
// registry_lock guards both lists; it is a leaf lock, held only to link and
// unlink, by a runtime holder making a block or by the collector finalizing
// one. kest_fork forks while the forking thread holds the only running
// domain's runtime, outside any collection, so nobody holds it then; the
// child re-makes it all the same, as every other lock of the module.
#include <pthread.h>

#include "kest/list.h"
#include "kest/threads.h"
#include "kit_blocks.h"
#include "sync_blocks.h"

namespace kest::sync_blocks {

namespace {

pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
mutex_block* live_mutexes = nullptr;         // guarded by registry_lock
condition_block* live_conditions = nullptr;  // guarded by registry_lock

template <class Block>
void link(Block*& head, Block* b) {
  pthread_mutex_lock(&registry_lock);
  kest_list_push(head, b);
  pthread_mutex_unlock(&registry_lock);
}

template <class Block>
void unlink(Block*& head, Block* b) {
  pthread_mutex_lock(&registry_lock);
  kest_list_remove(head, b);
  pthread_mutex_unlock(&registry_lock);
}

// The fork-child hook this one replaced (none unless another layer set one).
kest_thread_fork_child_fn earlier_fork_child_hook = nullptr;

// Runs in the child, where this is the only thread. Results not examined:
// default mutexes and condition variables are made without allocating and
// cannot fail, and a child has nobody to report a failure to here.
void remake_in_child() {
  if (earlier_fork_child_hook != nullptr) earlier_fork_child_hook();
  pthread_mutex_init(&registry_lock, nullptr);
  const uint64_t me = my_owner_token();
  for (mutex_block* b = live_mutexes; b != nullptr; b = b->next) {
    pthread_mutex_init(&b->guard, nullptr);
    pthread_cond_init(&b->freed, nullptr);
    b->waiters.store(0, std::memory_order_relaxed);
    if (b->owner.load(std::memory_order_relaxed) != me) b->owner.store(0, std::memory_order_relaxed);
  }
  for (condition_block* b = live_conditions; b != nullptr; b = b->next) {
    // The queued nodes were on the stacks of threads that are gone.
    pthread_mutex_init(&b->guard, nullptr);
    b->first = nullptr;
    b->last = nullptr;
  }
  kit::remake_blocks_in_fork_child();
}

}  // namespace

void watch_forks() {
  // Once per process; thread-safe as a function-local static. Before the
  // first block is made, so that no block made can miss a fork.
  static const bool watching = [] {
    earlier_fork_child_hook = kest_thread_set_fork_child_hook(remake_in_child);
    return true;
  }();
  (void)watching;
}

void track(mutex_block* b) { link(live_mutexes, b); }
void untrack(mutex_block* b) { unlink(live_mutexes, b); }
void track(condition_block* b) { link(live_conditions, b); }
void untrack(condition_block* b) { unlink(live_conditions, b); }

}  // namespace kest::sync_blocks
