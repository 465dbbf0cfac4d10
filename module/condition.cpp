// Condition variables for language threads.
//
// A wait happens outside the runtime: pthread_cond_wait releases the mutex
// and sleeps atomically, so a signal sent after the waiter released the
// mutex cannot be lost. On wake-up the waiter holds the mutex before it asks
// for the runtime back; threads that want the mutex meanwhile wait for it
// outside the runtime too (see mutex.cpp), so the two never wait on each
// other.
#include <cerrno>

#include "kest/fail.h"
#include "kest/heap.h"
#include "kest/signals.h"
#include "kest/thread.h"
#include "kest/thread_cancellation.h"
#include "kest/threads.h"
#include "sync_blocks.h"

namespace kest::sync_blocks {

namespace {

condition_block* block_of(value c) { return static_cast<condition_block*>(kest_custom_data(c)); }

void finalize_condition(value c) {
  // Unreachable, so nobody waits on it; the result has no one to go to.
  if (!block_of(c)->made) return;
  untrack(block_of(c));
  pthread_cond_destroy(&block_of(c)->cond);
}

const kest_custom_operations condition_ops = {
    "kest.condition", finalize_condition, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

pthread_cond_t* condition_of(value c, const char* operation) {
  if (!kest_is_block(c) || kest_tag_of(c) != KEST_TAG_CUSTOM ||
      kest_custom_ops_of(c) != &condition_ops)
    kest_invalid_argument(operation);
  return &block_of(c)->cond;
}

value make_condition() {
  kest_thread_check_caller("Condition.create");
  watch_forks();
  value c = kest_alloc_custom(&condition_ops, sizeof(condition_block), 0, 1);
  block_of(c)->made = false;
  kest_check_error(pthread_cond_init(&block_of(c)->cond, nullptr), "Condition.create");
  block_of(c)->made = true;
  track(block_of(c));
  return c;
}

}  // namespace kest::sync_blocks

namespace kest::condition {

value create() { return sync_blocks::make_condition(); }

void wait(value c, value m) {
  kest_thread_check_caller("Condition.wait");
  pthread_cond_t* cond = sync_blocks::condition_of(c, "Condition.wait");
  sync_blocks::mutex_block* b = sync_blocks::mutex_of(m, "Condition.wait");
  const uint64_t me = sync_blocks::my_owner_token();
  // Waiting on a mutex the caller does not hold is undefined for POSIX.
  if (b->owner.load(std::memory_order_relaxed) != me) kest_check_error(EPERM, "Condition.wait");
  kest_local_roots roots(c, m);  // both stay alive while we wait outside the runtime
  // Entering may raise (a signal handler's exception) with the mutex still
  // held, so the token is cleared only once inside.
  kest_thread_set_wait_label("Condition.wait");
  kest_enter_blocking_section();
  b->owner.store(0, std::memory_order_relaxed);  // the wait lets the mutex go
  int rc;
  {
    // No cancellation point: a thread cancelled here would unwind outside
    // the runtime, through the root frame above, holding the mutex.
    kest_thread_cancellation_off no_cancellation;
    rc = pthread_cond_wait(cond, &b->mutex);
  }
  kest_leave_blocking_section();
  b->owner.store(me, std::memory_order_relaxed);  // held again, whatever rc says
  kest_check_error(rc, "Condition.wait");
}

void signal(value c) {
  kest_thread_check_caller("Condition.signal");
  kest_check_error(pthread_cond_signal(sync_blocks::condition_of(c, "Condition.signal")),
                   "Condition.signal");
}

void broadcast(value c) {
  kest_thread_check_caller("Condition.broadcast");
  kest_check_error(pthread_cond_broadcast(sync_blocks::condition_of(c, "Condition.broadcast")),
                   "Condition.broadcast");
}

}  // namespace kest::condition
