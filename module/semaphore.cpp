// Counting semaphores for language threads.
//
// The count is an atomic word, taken from and added to by compare-and-
// exchange, so an uncontended acquire or release takes no lock. A thread
// that finds it 0 waits in the counted wait (kest::waits::wait_counted,
// which states how the count and `waiters` pair up): a woken waiter takes
// its unit as its wait ends, and one that ends without a unit passes its
// wake-up on.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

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

// Fork child: the waiters were other threads, gone.
void forget_in_child(kit_core* c) { reinterpret_cast<semaphore_state*>(c)->waiters.store(0, std::memory_order_relaxed); }

static_assert(std::is_standard_layout_v<semaphore_state>, "condition variables are found by offset");
const kit::kit_type semaphore_type = {
    {"kest.semaphore", kit::finalize_block, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    "a semaphore",
    sizeof(semaphore_state),
    {offsetof(semaphore_state, available)},
    1,
    forget_in_child,
};

semaphore_state* state_of(value v, const char* operation) {
  return kit::payload_of<semaphore_state>(v, &semaphore_type, operation);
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
  return waits::wait_counted(
      "Semaphore.acquire", &s->core.guard, &s->available, s->waiters, d, [s] { return take_one(s); },
      [s] { return s->count.load(std::memory_order_seq_cst) > 0; });
}

const waits::deadline untimed{waits::deadline::never, {}};
const waits::deadline polling{waits::deadline::now, {}};

}  // namespace

value create(intptr_t initial, intptr_t bound) {
  kit::enter("Semaphore.create");
  if (initial < 0 || bound < 0 || (bound != 0 && initial > bound))
    kest_invalid_argument("Semaphore.create: the count and the bound must be 0 or more, the count at most the bound");
  value v = kit::make_block(&semaphore_type, "Semaphore.create");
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
