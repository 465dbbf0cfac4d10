// Mutexes for language threads.
//
// The POSIX mutex is error-checking, so that relocking by the owner and
// unlocking by anyone else are reported instead of deadlocking or corrupting
// it. A contended lock waits outside the runtime: the holder may itself be
// parked waiting for the runtime, and must get it to make progress.
#include <cerrno>

#include "kest/fail.h"
#include "kest/heap.h"
#include "kest/signals.h"
#include "kest/thread.h"
#include "sync_blocks.h"

namespace kest::sync_blocks {

namespace {

struct mutex_block {
  pthread_mutex_t mutex;
  bool made;  // false until pthread_mutex_init succeeded: the finalizer tests it
};

mutex_block* block_of(value m) { return static_cast<mutex_block*>(kest_custom_data(m)); }

void finalize_mutex(value m) {
  // Nobody can reach the mutex any more; a failure (still locked by a thread
  // that forgot it) has no one to be reported to.
  if (block_of(m)->made) pthread_mutex_destroy(&block_of(m)->mutex);
}

const kest_custom_operations mutex_ops = {
    "kest.mutex", finalize_mutex, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

pthread_mutex_t* mutex_of(value m, const char* operation) {
  if (!kest_is_block(m) || kest_tag_of(m) != KEST_TAG_CUSTOM || kest_custom_ops_of(m) != &mutex_ops)
    kest_invalid_argument(operation);
  return &block_of(m)->mutex;
}

value make_mutex() {
  value m = kest_alloc_custom(&mutex_ops, sizeof(mutex_block), 0, 1);
  block_of(m)->made = false;
  pthread_mutexattr_t attr;
  kest_check_error(pthread_mutexattr_init(&attr), "Mutex.create");
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);  // cannot fail for a valid type
  int rc = pthread_mutex_init(&block_of(m)->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  kest_check_error(rc, "Mutex.create");
  block_of(m)->made = true;
  return m;
}

}  // namespace kest::sync_blocks

namespace kest::mutex {

value create() { return sync_blocks::make_mutex(); }

void lock(value m) {
  pthread_mutex_t* mutex = sync_blocks::mutex_of(m, "Mutex.lock");
  // Uncontended: no need to give the runtime up.
  int rc = pthread_mutex_trylock(mutex);
  if (rc == EBUSY) {
    kest_local_roots roots(m);  // keeps the mutex alive while we wait outside the runtime
    kest_enter_blocking_section();
    rc = pthread_mutex_lock(mutex);
    kest_leave_blocking_section();
  }
  kest_check_error(rc, "Mutex.lock");
}

bool try_lock(value m) {
  int rc = pthread_mutex_trylock(sync_blocks::mutex_of(m, "Mutex.try_lock"));
  if (rc == EBUSY) return false;
  kest_check_error(rc, "Mutex.try_lock");
  return true;
}

void unlock(value m) {
  kest_check_error(pthread_mutex_unlock(sync_blocks::mutex_of(m, "Mutex.unlock")), "Mutex.unlock");
}

}  // namespace kest::mutex
