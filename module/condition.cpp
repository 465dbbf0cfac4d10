// Condition variables for language threads.
//
// A wait queues its node (condition_waiter, sync_blocks.h) before it lets
// the mutex go, so a signal sent once the mutex is free, or by a thread that
// takes it next, finds the node: no wake-up is lost. The waiter sleeps on
// its node's own condition variable, outside the runtime; on any way out it
// takes the mutex back before it returns or raises, with interrupts and
// signals left for later, so the caller always holds the mutex again.
// Threads that want the mutex meanwhile wait for it outside the runtime too
// (see mutex.cpp), so the two never wait on each other.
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
  pthread_mutex_destroy(&block_of(c)->guard);
}

const kest_custom_operations condition_ops = {
    "kest.condition", finalize_condition, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

condition_block* condition_of(value c, const char* operation) {
  if (!kest_is_block(c) || kest_tag_of(c) != KEST_TAG_CUSTOM ||
      kest_custom_ops_of(c) != &condition_ops)
    kest_invalid_argument(operation);
  return block_of(c);
}

value make_condition() {
  kest_thread_check_caller("Condition.create");
  watch_forks();
  value c = kest_alloc_custom(&condition_ops, sizeof(condition_block), 0, 1);
  condition_block* b = block_of(c);
  b->made = false;
  b->first = nullptr;
  b->last = nullptr;
  kest_check_error(pthread_mutex_init(&b->guard, nullptr), "Condition.create");
  b->made = true;
  track(b);
  return c;
}

}  // namespace kest::sync_blocks

namespace kest::condition {

using sync_blocks::condition_block;
using sync_blocks::condition_waiter;

namespace {

// Queue steps, under the condition's guard.
void enqueue(condition_block* b, condition_waiter* w) {
  w->next = nullptr;
  w->prev = b->last;
  if (b->last != nullptr) b->last->next = w;
  else b->first = w;
  b->last = w;
}

void unlink(condition_block* b, condition_waiter* w) {
  if (w->prev != nullptr) w->prev->next = w->next;
  else b->first = w->next;
  if (w->next != nullptr) w->next->prev = w->prev;
  else b->last = w->prev;
}

// Wakes the oldest waiter; false when none waits.
bool wake_first(condition_block* b) {
  condition_waiter* w = b->first;
  if (w == nullptr) return false;
  unlink(b, w);
  w->signalled = true;
  // Not examined: signalling a default condition variable cannot fail but
  // for a corrupted one, and a signal has nobody to tell.
  pthread_cond_signal(&w->wake);
  return true;
}

bool wait_with(value c, value m, const char* operation, const waits::deadline& d) {
  kest_thread_check_caller(operation);
  condition_block* cb = sync_blocks::condition_of(c, operation);
  sync_blocks::mutex_block* mb = sync_blocks::mutex_of(m, operation);
  const uint64_t me = sync_blocks::my_owner_token();
  // Waiting on a mutex the caller does not hold would let go of another
  // thread's mutex.
  if (mb->owner.load(std::memory_order_relaxed) != me) kest_check_error(EPERM, operation);
  kest_local_roots roots(c, m);  // both stay alive while we wait outside the runtime

  condition_waiter node;
  node.signalled = false;
  pthread_cond_init(&node.wake, nullptr);  // a default one: cannot fail
  pthread_mutex_lock(&cb->guard);
  enqueue(cb, &node);
  pthread_mutex_unlock(&cb->guard);
  sync_blocks::release(mb);

  struct waiting {
    condition_block* cb;
    condition_waiter* node;
    const waits::deadline* d;
    const char* operation;
    bool signalled;
  } w{cb, &node, &d, operation, false};
  // What raises here (an interrupt, a signal handler's exception) comes back
  // as a result, so that the mutex is taken back before it goes on.
  value r = kest_protect(
      [](void* arg) -> value {
        auto& w = *static_cast<waiting*>(arg);
        w.signalled = waits::wait_until(
            w.operation, &w.cb->guard, &w.node->wake, *w.d, [&] { return w.node->signalled; },
            [&] {
              if (!w.node->signalled) unlink(w.cb, w.node);
              else wake_first(w.cb);  // the signal it took, passed on
            });
        return kest_unit;
      },
      &w);
  // No queue and no signaller can reach the node any more: taken off by a
  // signal, or by the abandon above, both under `guard`, which the wait took
  // after them.
  pthread_cond_destroy(&node.wake);
  value raised = kest_is_exception_result(r) ? kest_exception_of_result(r) : kest_unit;
  kest_local_roots raised_root(raised);
  sync_blocks::lock_until(mb, me, waits::deadline{}, false, operation);
  if (kest_is_exception_result(r)) kest_raise(raised);
  return w.signalled;
}

}  // namespace

value create() { return sync_blocks::make_condition(); }

void wait(value c, value m) { wait_with(c, m, "Condition.wait", waits::deadline{}); }

bool wait_for(value c, value m, double seconds) {
  kest_thread_check_caller("Condition.wait_for");
  return wait_with(c, m, "Condition.wait_for", waits::deadline_after(seconds, "Condition.wait_for"));
}

bool wait_for(value c, value m, double seconds, const std::function<bool()>& pred) {
  kest_thread_check_caller("Condition.wait_for");
  const waits::deadline d = waits::deadline_after(seconds, "Condition.wait_for");
  kest_local_roots roots(c, m);
  while (!pred()) {
    if (!wait_with(c, m, "Condition.wait_for", d)) return pred();
  }
  return true;
}

void signal(value c) {
  kest_thread_check_caller("Condition.signal");
  condition_block* b = sync_blocks::condition_of(c, "Condition.signal");
  pthread_mutex_lock(&b->guard);
  wake_first(b);
  pthread_mutex_unlock(&b->guard);
}

void broadcast(value c) {
  kest_thread_check_caller("Condition.broadcast");
  condition_block* b = sync_blocks::condition_of(c, "Condition.broadcast");
  pthread_mutex_lock(&b->guard);
  while (wake_first(b)) {
  }
  pthread_mutex_unlock(&b->guard);
}

}  // namespace kest::condition
