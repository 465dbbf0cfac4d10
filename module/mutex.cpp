// Mutexes for language threads.
//
// Misuse (relocking by the holder, unlocking by anyone else) is caught by
// the block's owner word before anything changes, and raised. A contended
// lock waits outside the runtime: the holder may itself be parked waiting
// for the runtime, and must get it to make progress. The protocol of the
// owner word and the waiters is at mutex_block (sync_blocks.h).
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
  // Nobody can reach the mutex any more, so nobody waits on it; a failure
  // (still locked by a thread that forgot it) has no one to be reported to.
  mutex_block* b = block_of(m);
  if (!b->made) return;
  untrack(b);
  pthread_cond_destroy(&b->freed);
  pthread_mutex_destroy(&b->guard);
}

const kest_custom_operations mutex_ops = {
    "kest.mutex", finalize_mutex, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

std::atomic<uint64_t> next_owner_token{1};

bool try_take(mutex_block* b, uint64_t me) {
  uint64_t free_word = 0;
  return b->owner.compare_exchange_strong(free_word, me, std::memory_order_seq_cst);
}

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
  new (&b->waiters) std::atomic<uint32_t>(0);
  kest_check_error(pthread_mutex_init(&b->guard, nullptr), "Mutex.create");
  if (int rc = pthread_cond_init(&b->freed, nullptr); rc != 0) {
    pthread_mutex_destroy(&b->guard);
    kest_check_error(rc, "Mutex.create");
  }
  b->made = true;
  track(b);
  return m;
}

bool lock_until(mutex_block* b, uint64_t me, const waits::deadline& d, bool interruptible, const char* operation) {
  if (try_take(b, me)) return true;
  if (d.kind == waits::deadline::now) return false;
  // Counted before the first try under `guard`: an unlock from here on
  // signals `freed`.
  pthread_mutex_lock(&b->guard);
  b->waiters.fetch_add(1, std::memory_order_seq_cst);
  pthread_mutex_unlock(&b->guard);
  return waits::wait_until(
      operation, &b->guard, &b->freed, d,
      [&] {
        if (!try_take(b, me)) return false;
        b->waiters.fetch_sub(1, std::memory_order_seq_cst);
        return true;
      },
      [&] {
        b->waiters.fetch_sub(1, std::memory_order_seq_cst);
        // The unlock that woke this waiter signalled once: pass it on to a
        // waiter that can still use it.
        if (b->owner.load(std::memory_order_seq_cst) == 0 && b->waiters.load(std::memory_order_seq_cst) != 0)
          pthread_cond_signal(&b->freed);
      },
      interruptible);
}

void release(mutex_block* b) {
  b->owner.store(0, std::memory_order_seq_cst);
  if (b->waiters.load(std::memory_order_seq_cst) == 0) return;
  // Under `guard`, so that a waiter between its try and its sleep gets it.
  // Not examined: a default mutex and condition variable fail only when
  // corrupted, and an unlock has nobody to tell.
  pthread_mutex_lock(&b->guard);
  pthread_cond_signal(&b->freed);
  pthread_mutex_unlock(&b->guard);
}

}  // namespace kest::sync_blocks

namespace kest::mutex {

using sync_blocks::mutex_block;
using sync_blocks::my_owner_token;

namespace {
bool lock_with(value m, const char* operation, double seconds, bool timed) {
  kest_thread_check_caller(operation);
  kest_local_roots roots(m);  // keeps the mutex alive while we wait outside the runtime
  mutex_block* b = sync_blocks::mutex_of(m, operation);
  const waits::deadline d = timed ? waits::deadline_after(seconds, operation) : waits::deadline{};
  const uint64_t me = my_owner_token();
  if (b->owner.load(std::memory_order_relaxed) == me) kest_check_error(EDEADLK, operation);
  return sync_blocks::lock_until(b, me, d, true, operation);
}
}  // namespace

void lock(value m) { lock_with(m, "Mutex.lock", 0, false); }

bool lock_for(value m, double seconds) { return lock_with(m, "Mutex.lock_for", seconds, true); }

bool try_lock(value m) {
  kest_thread_check_caller("Mutex.try_lock");
  mutex_block* b = sync_blocks::mutex_of(m, "Mutex.try_lock");
  return sync_blocks::lock_until(b, my_owner_token(), waits::deadline{waits::deadline::now, {}}, false,
                                 "Mutex.try_lock");
}

void unlock(value m) {
  kest_thread_check_caller("Mutex.unlock");
  mutex_block* b = sync_blocks::mutex_of(m, "Mutex.unlock");
  if (b->owner.load(std::memory_order_relaxed) != my_owner_token()) kest_check_error(EPERM, "Mutex.unlock");
  sync_blocks::release(b);
}

value create() { return sync_blocks::make_mutex(); }

}  // namespace kest::mutex
