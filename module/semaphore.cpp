// Counting semaphores for language threads.
//
// The count is an atomic word, taken from and added to by compare-and-
// exchange, so an uncontended acquire or release takes no lock. A thread
// that finds it 0 waits under the guard, counted in `waiters`; a woken
// waiter takes its unit as its wait ends, under the guard and outside the
// runtime, so a wake-up is never spent by a thread that then finds nothing,
// and a wait that ends without a unit (a timeout, an interrupt) passes its
// wake-up on. A release adds to the count and then reads `waiters`; a waiter
// adds itself to `waiters` and then reads the count (under the guard, before
// it sleeps). All four are sequentially consistent, so one of the two sees
// the other: a release never leaves a counted waiter asleep beside a unit.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>

#include "kest/fail.h"
#include "kest/sync.h"
#include "kit_blocks.h"

namespace kest::semaphore {

namespace {

using kit::guard_hold;
using kit::kit_core;

struct semaphore_state {
  kit_core core;
  pthread_cond_t available;  // signalled, under the guard, once per unit released while someone waits
  std::atomic<intptr_t> count;
  std::atomic<uintptr_t> waiters;  // changed under the guard
  intptr_t bound;                  // 0: none; never changes
};

void finalize(value v) {
  auto* s = static_cast<semaphore_state*>(kest_custom_data(v));
  if (!s->core.made) return;
  pthread_cond_destroy(&s->available);
  kit::destroy_core(&s->core);
}

const kest_custom_operations semaphore_ops = {
    "kest.semaphore", finalize, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

int init_conds(kit_core* c) { return pthread_cond_init(&reinterpret_cast<semaphore_state*>(c)->available, nullptr); }

void remake_in_child(kit_core* c) {
  auto* s = reinterpret_cast<semaphore_state*>(c);
  pthread_cond_init(&s->available, nullptr);
  s->waiters.store(0, std::memory_order_relaxed);  // they were other threads, gone
}

semaphore_state* state_of(value v, const char* operation) {
  return kit::payload_of<semaphore_state>(v, &semaphore_ops, operation);
}

bool take_one(semaphore_state* s) {
  intptr_t c = s->count.load(std::memory_order_seq_cst);
  while (c > 0)
    if (s->count.compare_exchange_weak(c, c - 1, std::memory_order_seq_cst)) return true;
  return false;
}

bool acquire_by(value v, const char* operation, const waits::deadline& d) {
  kest_thread_check_caller(operation);
  kest_local_roots roots(v);  // alive while this thread waits outside the runtime
  semaphore_state* s = state_of(v, operation);
  if (take_one(s)) return true;
  if (d.kind == waits::deadline::now) return false;
  {
    guard_hold held(&s->core);
    s->waiters.fetch_add(1, std::memory_order_seq_cst);
  }
  return waits::wait_until(
      "Semaphore.acquire", &s->core.guard, &s->available, d,
      [s] {
        if (!take_one(s)) return false;
        s->waiters.fetch_sub(1, std::memory_order_seq_cst);
        return true;
      },
      [s] {
        s->waiters.fetch_sub(1, std::memory_order_seq_cst);
        if (s->count.load(std::memory_order_seq_cst) > 0 && s->waiters.load(std::memory_order_seq_cst) != 0)
          pthread_cond_signal(&s->available);
      });
}

const waits::deadline untimed{waits::deadline::never, {}};
const waits::deadline polling{waits::deadline::now, {}};

}  // namespace

value create(intptr_t initial, intptr_t bound) {
  kit::enter("Semaphore.create");
  if (initial < 0 || bound < 0 || (bound != 0 && initial > bound))
    kest_invalid_argument("Semaphore.create: the count and the bound must be 0 or more, the count at most the bound");
  value v = kit::make_block(&semaphore_ops, sizeof(semaphore_state), "Semaphore.create", init_conds, remake_in_child);
  semaphore_state* s = static_cast<semaphore_state*>(kest_custom_data(v));
  new (&s->count) std::atomic<intptr_t>(initial);
  new (&s->waiters) std::atomic<uintptr_t>(0);
  s->bound = bound;
  return v;
}

void acquire(value v) { acquire_by(v, "Semaphore.acquire", untimed); }

bool acquire_for(value v, double seconds) {
  return acquire_by(v, "Semaphore.acquire_for", waits::deadline_after(seconds, "Semaphore.acquire_for"));
}

bool try_acquire(value v) { return acquire_by(v, "Semaphore.try_acquire", polling); }

void release(value v, intptr_t n) {
  kest_thread_check_caller("Semaphore.release");
  semaphore_state* s = state_of(v, "Semaphore.release");
  if (n < 1) kest_invalid_argument("Semaphore.release: the number released must be 1 or more");
  const intptr_t most = s->bound != 0 ? s->bound : INTPTR_MAX;
  intptr_t c = s->count.load(std::memory_order_seq_cst);
  do {
    if (n > most - c)
      kest_failwith(s->bound != 0 ? "Semaphore.release: released above the semaphore's bound"
                                  : "Semaphore.release: the count would overflow");
  } while (!s->count.compare_exchange_weak(c, c + n, std::memory_order_seq_cst));
  if (s->waiters.load(std::memory_order_seq_cst) == 0) return;
  // Under the guard, so that a waiter between its look at the count and its
  // sleep gets the signal. Not examined: a default mutex and condition
  // variable fail only when corrupted.
  guard_hold held(&s->core);
  for (uintptr_t woken = 0; woken < s->waiters.load(std::memory_order_relaxed) && woken < (uintptr_t)n; woken++)
    pthread_cond_signal(&s->available);
}

intptr_t count(value v) {
  kest_thread_check_caller("Semaphore.count");
  return state_of(v, "Semaphore.count")->count.load(std::memory_order_relaxed);
}

}  // namespace kest::semaphore
