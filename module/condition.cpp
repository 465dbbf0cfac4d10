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

// Fork child: the queued nodes were on the stacks of threads that are gone.
void forget_in_child(kit::kit_core* c) {
  auto* b = reinterpret_cast<condition_block*>(c);
  b->first = nullptr;
  b->last = nullptr;
}

const kit::kit_type condition_type = {
    {"kest.condition", kit::finalize_block, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    "a condition variable",
    sizeof(condition_block),
    {},
    0,
    forget_in_child,
};

}  // namespace

condition_block* condition_of(value c, const char* operation) {
  return kit::payload_of<condition_block>(c, &condition_type, operation);
}

value make_condition() {
  kest_thread_check_caller("Condition.create");
  return kit::make_block(&condition_type, "Condition.create");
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
  sync_blocks::lock_owner& me = sync_blocks::this_owner();
  // Waiting on a mutex the caller does not hold would let go of another
  // thread's mutex.
  if (mb->owner.load(std::memory_order_relaxed) != me.token)
    kit::raise_named(KEST_EXN_SYSTEM_ERROR, operation, "the calling thread does not hold the mutex");
  kest_local_roots roots(c, m);  // both stay alive while we wait outside the runtime
  // The wait is the thread library's: a condition wait may be the program's
  // first thread operation. Raises, the mutex still held, when it cannot
  // initialize.
  kest::thread::init();

  condition_waiter node;
  node.signalled = false;
  pthread_cond_init(&node.wake, nullptr);  // a default one: cannot fail
  pthread_mutex_lock(&cb->core.guard);
  enqueue(cb, &node);
  pthread_mutex_unlock(&cb->core.guard);
  // Every level of a recursive mutex goes, and comes back with it.
  const uint32_t depth = mb->depth;
  mb->depth = 0;
  sync_blocks::release(mb, me);

  struct waiting {
    condition_block* cb;
    condition_waiter* node;
    const waits::deadline* d;
    bool signalled;
  } w{cb, &node, &d, false};
  // What raises here (an interrupt, a signal handler's exception) comes back
  // as a result, so that the mutex is taken back before it goes on.
  value r = kest_protect(
      [](void* arg) -> value {
        auto& w = *static_cast<waiting*>(arg);
        w.signalled = waits::wait_until(
            "Condition.wait", &w.cb->core.guard, &w.node->wake, *w.d, [&] { return w.node->signalled; },
            [&] {
              if (!w.node->signalled) unlink(w.cb, w.node);
              else wake_first(w.cb);  // the signal it took, passed on
            });
        return kest_unit;
      },
      &w);
  // No queue and no signaller can reach the node any more: taken off by a
  // signal, or by the abandon above, both under the guard, which the wait
  // took after them.
  pthread_cond_destroy(&node.wake);
  value raised = kest_is_exception_result(r) ? kest_exception_of_result(r) : kest_unit;
  kest_local_roots raised_root(raised);
  // Taken back whatever happens, uninterruptibly. An owner that ended
  // holding the mutex meanwhile is told of after it is taken again: the
  // wait holds its mutex on every way out. A wait that raises (an
  // interrupt, a handler's exception) cannot tell it too, so the mutex
  // keeps the news for the next lock after this thread lets it go.
  bool owner_ended = false;
  while (sync_blocks::lock_until(mb, me, waits::deadline{}, false, "Condition.wait") ==
         sync_blocks::lock_result::owner_ended)
    owner_ended = true;
  mb->depth = depth;
  if (kest_is_exception_result(r)) {
    if (owner_ended) mb->untold_owner_ended = true;
    kest_raise(raised);
  }
  if (owner_ended) sync_blocks::raise_owner_ended(operation);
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
  kit::guard_hold held(&b->core);
  wake_first(b);
}

void broadcast(value c) {
  kest_thread_check_caller("Condition.broadcast");
  condition_block* b = sync_blocks::condition_of(c, "Condition.broadcast");
  kit::guard_hold held(&b->core);
  while (wake_first(b)) {
  }
}

}  // namespace kest::condition
