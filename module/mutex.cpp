// Mutexes for language threads, plain and recursive.
//
// Misuse (relocking a plain mutex by its holder, unlocking by anyone else)
// is caught by the block's owner word before anything changes, and raised.
// A contended lock waits outside the runtime: the holder may itself be
// parked waiting for the runtime, and must get it to make progress. The
// protocol of the owner word and the waiters is at mutex_block
// (sync_blocks.h). A recursive mutex counts its holder's further levels in
// `depth`, which only the holder touches; the owner word changes only as
// for a plain mutex, at the first lock and the last unlock.
//
// Owners that end. Each thread counts the mutexes it holds (a thread-local,
// so an uncontended lock and unlock touch nothing shared beyond the word).
// When a thread ends for the library holding some (its closure returned or
// raised, an interrupt included, it unregistered, or its domain stopped),
// the thread library's end hook runs in it, holding its runtime, before its
// joiners wake: it finds every live mutex whose owner word is its token
// (the kit's list of live blocks), forgets the levels and stores the
// owner-ended mark in place of the token, waking a waiter. The next lock,
// whoever makes it, takes the mark as it would take 0, lets the mutex go
// at once and raises Mutex.OwnerEnded: so the robust-mutex rule tells one
// locker, once, that the state the mutex guarded may be half-changed, and
// the mutex is free for every lock after. A condition wait takes its mutex
// back even from the mark; when it then raises an interrupt or a handler's
// exception instead of Mutex.OwnerEnded, its thread holds the mutex untold,
// and its last unlock stores the mark again (untold_owner_ended), so that
// the news reaches the next locker. Lock order: the kit's list lock, then a
// mutex's guard.
#include <cerrno>
#include <cstddef>
#include <new>
#include <type_traits>

#include "kest/fail.h"
#include "kest/heap.h"
#include "kest/signals.h"
#include "kest/thread.h"
#include "kest/threads.h"
#include "sync_blocks.h"

namespace kest::sync_blocks {

namespace {

// Fork child: a mutex the forking thread held stays held by it, levels
// included; every other held one is free, since its holder is gone (the
// owner-ended mark stays: that owner ended before the fork). The waiters
// were other threads.
void forget_in_child(kit::kit_core* c) {
  auto* b = reinterpret_cast<mutex_block*>(c);
  b->waiters.store(0, std::memory_order_relaxed);
  const uint64_t owner = b->owner.load(std::memory_order_relaxed);
  if (owner != my_owner_token() && owner != owner_ended_mark) {
    b->owner.store(0, std::memory_order_relaxed);
    b->depth = 0;
    b->untold_owner_ended = false;
  }
}

static_assert(std::is_standard_layout_v<mutex_block>, "condition variables are found by offset");
const kit::kit_type mutex_type = {
    {"kest.mutex", kit::finalize_block, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    "a mutex",
    sizeof(mutex_block),
    {offsetof(mutex_block, freed)},
    1,
    forget_in_child,
};

// Relaxed: a token only has to be unique; it publishes nothing.
std::atomic<uint64_t> next_owner_token{1};

// Zero-initialized, so that reaching it costs no initialization check: the
// token is drawn at the thread's first use.
thread_local lock_owner this_thread_owner;

// Lets `b` go (its owner word taken by the caller) and wakes a waiter.
// Under the guard, so that a waiter between its try and its sleep gets the
// signal. Not examined: a default mutex and condition variable fail only
// when corrupted, and an unlock has nobody to tell.
void give_up(mutex_block* b, uint64_t free_word) {
  b->owner.store(free_word, std::memory_order_seq_cst);
  if (b->waiters.load(std::memory_order_seq_cst) == 0) return;
  kit::guard_hold held(&b->core);
  pthread_cond_signal(&b->freed);
}

// The end hook: the calling thread ends for the library, holding its runtime.
kest_thread_end_fn earlier_end_hook = nullptr;

void mark_if_mine(kit::kit_core* c, void* me) {
  auto* b = reinterpret_cast<mutex_block*>(c);
  if (b->owner.load(std::memory_order_relaxed) != *static_cast<uint64_t*>(me)) return;
  b->depth = 0;
  b->untold_owner_ended = false;  // the mark it leaves tells
  give_up(b, owner_ended_mark);
}

void release_held_at_thread_end() {
  lock_owner& me = this_owner();
  if (me.held != 0) {
    kit::visit_blocks(&mutex_type, mark_if_mine, &me.token);
    me.held = 0;
  }
  if (earlier_end_hook != nullptr) earlier_end_hook();
}

// Once per process, before the first mutex is made, so that no mutex held
// can miss its owner's end.
void watch_thread_ends() {
  static const bool watching = [] {
    earlier_end_hook = kest_thread_set_end_hook(release_held_at_thread_end);
    return true;
  }();
  (void)watching;
}

}  // namespace

lock_owner& this_owner() {
  lock_owner& o = this_thread_owner;
  if (o.token == 0) o.token = next_owner_token.fetch_add(1, std::memory_order_relaxed);
  return o;
}

mutex_block* mutex_of(value m, const char* operation) { return kit::payload_of<mutex_block>(m, &mutex_type, operation); }

value make_mutex(bool recursive, const char* operation) {
  kest_thread_check_caller(operation);
  watch_thread_ends();
  // Before the mutex joins the live blocks: an ending thread of another
  // domain reads every live mutex's owner word.
  auto set_up = [](kit::kit_core* c, const void* arg) {
    auto* b = reinterpret_cast<mutex_block*>(c);
    new (&b->owner) std::atomic<uint64_t>(0);
    new (&b->waiters) std::atomic<uint32_t>(0);
    b->recursive = *static_cast<const bool*>(arg);
  };
  return kit::make_block(&mutex_type, operation, set_up, &recursive);
}

namespace {

// The contended part of lock_until: the first try failed.
lock_result lock_contended(mutex_block* b, lock_owner& owner, const waits::deadline& d, bool interruptible,
                           const char* label) {
  const uint64_t me = owner.token;
  bool took_mark = false;
  // Takes the word from 0, or from the mark (noting it). Runs in the
  // runtime, and under the guard outside it as the wait's take().
  auto take = [b, me, &took_mark] {
    uint64_t seen = 0;
    if (b->owner.compare_exchange_strong(seen, me, std::memory_order_seq_cst)) return true;
    if (seen != owner_ended_mark || !b->owner.compare_exchange_strong(seen, me, std::memory_order_seq_cst))
      return false;
    took_mark = true;
    return true;
  };
  auto available = [b] {
    const uint64_t w = b->owner.load(std::memory_order_seq_cst);
    return w == 0 || w == owner_ended_mark;
  };
  if (!take()) {
    if (d.kind == waits::deadline::now) return lock_result::timed_out;
    // The wait is the thread library's: a lock may be the program's first
    // thread operation (a mutex shared with another domain's first thread).
    // Raises before anything is counted when it cannot initialize.
    kest::thread::init();
    if (!waits::wait_counted(label, &b->core.guard, &b->freed, b->waiters, d, take, available, interruptible))
      return lock_result::timed_out;
  }
  if (took_mark) {
    give_up(b, 0);
    return lock_result::owner_ended;
  }
  owner.held++;
  return lock_result::taken;
}

}  // namespace

lock_result lock_until(mutex_block* b, lock_owner& owner, const waits::deadline& d, bool interruptible,
                       const char* label) {
  uint64_t free_word = 0;
  if (b->owner.compare_exchange_strong(free_word, owner.token, std::memory_order_seq_cst)) {
    owner.held++;
    return lock_result::taken;
  }
  return lock_contended(b, owner, d, interruptible, label);
}

void release(mutex_block* b, lock_owner& me) {
  me.held--;
  // Cleared while still held: the next holder owns the note once the word
  // changes.
  const uint64_t free_word = b->untold_owner_ended ? owner_ended_mark : 0;
  b->untold_owner_ended = false;
  give_up(b, free_word);
}

void raise_owner_ended(const char* operation) {
  kit::raise_named(kest::mutex::owner_ended_exception, operation,
                   "the mutex's owner ended without unlocking it (the state it guards may be inconsistent)");
}

}  // namespace kest::sync_blocks

namespace kest::mutex {

using sync_blocks::lock_owner;
using sync_blocks::lock_result;
using sync_blocks::mutex_block;

namespace {

// A further level of a recursive mutex the caller holds, or the error of a
// plain one.
void relock_by_holder(mutex_block* b, const char* operation) {
  if (!b->recursive)
    kit::raise_named(KEST_EXN_SYSTEM_ERROR, operation, "the calling thread holds the mutex already (it is not recursive)");
  if (b->depth == UINT32_MAX) kit::raise_named(KEST_EXN_FAILURE, operation, "too many levels held");
  b->depth++;
}

// lock and lock_for; `seconds` only when `timed`.
bool lock_with(value m, const char* operation, double seconds, bool timed) {
  kest_thread_check_caller(operation);
  kest_local_roots roots(m);  // keeps the mutex alive while we wait outside the runtime
  mutex_block* b = sync_blocks::mutex_of(m, operation);
  const waits::deadline d = timed ? waits::deadline_after(seconds, operation) : waits::deadline{};
  lock_owner& me = sync_blocks::this_owner();
  if (b->owner.load(std::memory_order_relaxed) == me.token) {
    relock_by_holder(b, operation);
    return true;
  }
  const lock_result r = sync_blocks::lock_until(b, me, d, true, "Mutex.lock");
  if (r == lock_result::owner_ended) sync_blocks::raise_owner_ended(operation);
  return r == lock_result::taken;
}

}  // namespace

value create() { return sync_blocks::make_mutex(false, "Mutex.create"); }

value create_recursive() { return sync_blocks::make_mutex(true, "Mutex.create_recursive"); }

void lock(value m) { lock_with(m, "Mutex.lock", 0, false); }

bool lock_for(value m, double seconds) { return lock_with(m, "Mutex.lock_for", seconds, true); }

bool try_lock(value m) {
  kest_thread_check_caller("Mutex.try_lock");
  mutex_block* b = sync_blocks::mutex_of(m, "Mutex.try_lock");
  lock_owner& me = sync_blocks::this_owner();
  if (b->owner.load(std::memory_order_relaxed) == me.token) {
    if (!b->recursive) return false;  // a poll says so; it does not raise
    relock_by_holder(b, "Mutex.try_lock");
    return true;
  }
  const lock_result r =
      sync_blocks::lock_until(b, me, waits::deadline{waits::deadline::now, {}}, false, "Mutex.lock");
  if (r == lock_result::owner_ended) sync_blocks::raise_owner_ended("Mutex.try_lock");
  return r == lock_result::taken;
}

void unlock(value m) {
  kest_thread_check_caller("Mutex.unlock");
  mutex_block* b = sync_blocks::mutex_of(m, "Mutex.unlock");
  const uint64_t owner = b->owner.load(std::memory_order_relaxed);
  lock_owner& me = sync_blocks::this_owner();
  if (owner != me.token)
    kit::raise_named(KEST_EXN_SYSTEM_ERROR, "Mutex.unlock",
                     owner == 0 || owner == sync_blocks::owner_ended_mark ? "the mutex is not locked"
                                                                          : "the mutex is held by another thread");
  if (b->depth != 0) {
    b->depth--;
    return;
  }
  sync_blocks::release(b, me);
}

bool locked(value m) {
  kest_thread_check_caller("Mutex.locked");
  const uint64_t owner = sync_blocks::mutex_of(m, "Mutex.locked")->owner.load(std::memory_order_relaxed);
  return owner != 0 && owner != sync_blocks::owner_ended_mark;
}

bool owned(value m) {
  kest_thread_check_caller("Mutex.owned");
  return sync_blocks::mutex_of(m, "Mutex.owned")->owner.load(std::memory_order_relaxed) == sync_blocks::my_owner_token();
}

}  // namespace kest::mutex
