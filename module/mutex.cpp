// Mutexes for language threads.
//
// Misuse (relocking by the holder, unlocking by anyone else) is caught by
// the block's owner token before the POSIX mutex is touched, and raised. A
// contended lock waits outside the runtime: the holder may itself be parked
// waiting for the runtime, and must get it to make progress.
#include <cerrno>
#include <new>

#include "kest/fail.h"
#include "kest/heap.h"
#include "kest/signals.h"
#include "kest/thread.h"
#include "kest/threads.h"
#include "sync_blocks.h"

namespace kest::sync_blocks {

namespace {

mutex_block* block_of(value m) { return static_cast<mutex_block*>(kest_custom_data(m)); }

void finalize_mutex(value m) {
  // Nobody can reach the mutex any more; a failure (still locked by a thread
  // that forgot it) has no one to be reported to.
  if (!block_of(m)->made) return;
  untrack(block_of(m));
  pthread_mutex_destroy(&block_of(m)->mutex);
}

const kest_custom_operations mutex_ops = {
    "kest.mutex", finalize_mutex, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

std::atomic<uint64_t> next_owner_token{1};

}  // namespace

uint64_t my_owner_token() {
  thread_local uint64_t token = next_owner_token.fetch_add(1, std::memory_order_relaxed);
  return token;
}

mutex_block* mutex_of(value m, const char* operation) {
  if (!kest_is_block(m) || kest_tag_of(m) != KEST_TAG_CUSTOM || kest_custom_ops_of(m) != &mutex_ops)
    kest_invalid_argument(operation);
  return block_of(m);
}

value make_mutex() {
  kest_thread_check_caller("Mutex.create");
  watch_forks();
  value m = kest_alloc_custom(&mutex_ops, sizeof(mutex_block), 0, 1);
  mutex_block* b = block_of(m);
  b->made = false;
  new (&b->owner) std::atomic<uint64_t>(0);
  kest_check_error(pthread_mutex_init(&b->mutex, nullptr), "Mutex.create");
  b->made = true;
  track(b);
  return m;
}

}  // namespace kest::sync_blocks

namespace kest::mutex {

using sync_blocks::mutex_block;
using sync_blocks::my_owner_token;

void lock(value m) {
  kest_thread_check_caller("Mutex.lock");
  mutex_block* b = sync_blocks::mutex_of(m, "Mutex.lock");
  const uint64_t me = my_owner_token();
  if (b->owner.load(std::memory_order_relaxed) == me) kest_check_error(EDEADLK, "Mutex.lock");
  // Uncontended: no need to give the runtime up.
  int rc = pthread_mutex_trylock(&b->mutex);
  if (rc == EBUSY) {
    kest_local_roots roots(m);  // keeps the mutex alive while we wait outside the runtime
    kest_thread_set_wait_label("Mutex.lock");
    kest_enter_blocking_section();
    rc = pthread_mutex_lock(&b->mutex);
    kest_leave_blocking_section();
  }
  kest_check_error(rc, "Mutex.lock");
  b->owner.store(me, std::memory_order_relaxed);
}

bool try_lock(value m) {
  kest_thread_check_caller("Mutex.try_lock");
  mutex_block* b = sync_blocks::mutex_of(m, "Mutex.try_lock");
  int rc = pthread_mutex_trylock(&b->mutex);
  if (rc == EBUSY) return false;
  kest_check_error(rc, "Mutex.try_lock");
  b->owner.store(my_owner_token(), std::memory_order_relaxed);
  return true;
}

void unlock(value m) {
  kest_thread_check_caller("Mutex.unlock");
  mutex_block* b = sync_blocks::mutex_of(m, "Mutex.unlock");
  if (b->owner.load(std::memory_order_relaxed) != my_owner_token())
    kest_check_error(EPERM, "Mutex.unlock");
  b->owner.store(0, std::memory_order_relaxed);
  kest_check_error(pthread_mutex_unlock(&b->mutex), "Mutex.unlock");
}

value create() { return sync_blocks::make_mutex(); }

}  // namespace kest::mutex
