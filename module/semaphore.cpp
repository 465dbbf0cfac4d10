// Counting semaphores for language threads. The count lives in the kit
// block under its guard and holds no heap value, so a woken waiter takes
// its unit of the count under the guard, outside the runtime, as its wait
// ends: a wake-up is never spent by a thread that then finds nothing. A wait
// that ends without a unit (a timeout, an interrupt) passes its wake-up on.
#include <cerrno>
#include <cstdint>

#include "kest/fail.h"
#include "kest/sync.h"
#include "kit_blocks.h"

namespace kest::semaphore {

namespace {

using kit::guard_hold;
using kit::kit_core;

struct semaphore_state {
  kit_core core;
  pthread_cond_t available;  // signalled once per unit released while someone waits
  // Under core.guard:
  intptr_t count;
  intptr_t bound;  // 0: none
  uintptr_t waiters;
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
  s->waiters = 0;  // they were other threads, gone
}

semaphore_state* state_of(value v, const char* operation) {
  return kit::payload_of<semaphore_state>(v, &semaphore_ops, operation);
}

bool acquire_by(value v, const char* operation, const waits::deadline& d) {
  kest_thread_check_caller(operation);
  kest_local_roots roots(v);  // alive while this thread waits outside the runtime
  semaphore_state* s = state_of(v, operation);
  {
    guard_hold held(&s->core);
    if (s->count > 0) {
      s->count--;
      return true;
    }
    if (d.kind == waits::deadline::now) return false;
    s->waiters++;
  }
  return waits::wait_until(
      "Semaphore.acquire", &s->core.guard, &s->available, d,
      [s] {
        if (s->count == 0) return false;
        s->count--;
        s->waiters--;
        return true;
      },
      [s] {
        s->waiters--;
        if (s->count > 0 && s->waiters != 0) pthread_cond_signal(&s->available);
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
  s->count = initial;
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
  bool above = false;
  {
    guard_hold held(&s->core);
    if (n > INTPTR_MAX - s->count || (s->bound != 0 && s->count + n > s->bound)) {
      above = true;
    } else {
      s->count += n;
      for (uintptr_t woken = 0; woken < s->waiters && woken < (uintptr_t)n; woken++)
        pthread_cond_signal(&s->available);
    }
  }
  if (above) kest_failwith("Semaphore.release: released above the semaphore's bound");
}

intptr_t count(value v) {
  kest_thread_check_caller("Semaphore.count");
  semaphore_state* s = state_of(v, "Semaphore.count");
  guard_hold held(&s->core);
  return s->count;
}

}  // namespace kest::semaphore
