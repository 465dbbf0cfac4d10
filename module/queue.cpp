// Queues of values for language threads.
//
// A queue is an ordinary block of two fields: its state (a kit block) and
// the items, a block of values used as a ring: `len` values from `head`,
// every other field unit. Being fields of the queue, the items are kept
// alive by it and only by it. They are read and written only in the runtime
// and under the state's guard; the items block is replaced (the room grows
// with use, up to the capacity) under the guard too, the new block made
// beforehand, with the guard free, since making it may collect.
//
// A waiter sleeps outside the runtime, where it may not touch the items. So
// a woken popper claims an item under the guard (`pop_claims`) and takes one
// once it holds the runtime again; until then no other popper can take the
// claimed item (only `len - pop_claims` are free to take), so the waiter
// never comes back to an empty queue. A woken pusher claims a place the same
// way (`push_claims`, counted against the capacity). A wait that ends with
// no claim (a timeout, an interrupt) passes on the wake-up it may have
// taken: it signals again when what it waited for is there for another.
// Invariants, under the guard: pop_claims <= len; len + push_claims <=
// capacity for a bounded queue; nothing is pushed once `closed` is set, so a
// popper that finds the queue closed with nothing left to take knows no
// value can come.
#include <algorithm>
#include <cerrno>
#include <new>

#include "kest/fail.h"
#include "kest/heap.h"
#include "kest/sync.h"
#include "kit_blocks.h"

namespace kest::queue {

namespace {

using kit::guard_hold;
using kit::kit_core;

constexpr uintptr_t first_room = 16;

struct queue_state {
  kit_core core;
  pthread_cond_t not_empty;  // signalled when a value is appended, broadcast on close
  pthread_cond_t not_full;   // signalled when a value is taken, broadcast on close
  // Under core.guard:
  uintptr_t capacity;  // 0: unbounded
  uintptr_t head;      // field of the oldest value in the items block
  uintptr_t len;       // values in the queue, claimed ones included
  uintptr_t pop_waiters;
  uintptr_t push_waiters;
  uintptr_t pop_claims;
  uintptr_t push_claims;
  bool closed;
};

void finalize(value v) {
  auto* s = static_cast<queue_state*>(kest_custom_data(v));
  if (!s->core.made) return;
  pthread_cond_destroy(&s->not_empty);
  pthread_cond_destroy(&s->not_full);
  kit::destroy_core(&s->core);
}

const kest_custom_operations queue_ops = {
    "kest.queue", finalize, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

int init_conds(kit_core* c) {
  auto* s = reinterpret_cast<queue_state*>(c);
  int rc = pthread_cond_init(&s->not_empty, nullptr);
  if (rc != 0) return rc;
  rc = pthread_cond_init(&s->not_full, nullptr);
  if (rc != 0) pthread_cond_destroy(&s->not_empty);
  return rc;
}

// Fork child: the waiters and claimers were other threads, now gone. Their
// claimed items stay in the queue, free to take.
void remake_in_child(kit_core* c) {
  auto* s = reinterpret_cast<queue_state*>(c);
  pthread_cond_init(&s->not_empty, nullptr);
  pthread_cond_init(&s->not_full, nullptr);
  s->pop_waiters = s->push_waiters = s->pop_claims = s->push_claims = 0;
}

value& items_of(value q) { return kest_field(q, 1); }

queue_state* state_of(value q, const char* operation) {
  if (!kest_is_block(q) || kest_tag_of(q) != 0 || kest_wosize_of(q) != 2) kest_invalid_argument(operation);
  return kit::payload_of<queue_state>(kest_field(q, 0), &queue_ops, operation);
}

// ---- steps under the guard, in the runtime ---------------------------------

uintptr_t room_of(value q) { return kest_wosize_of(items_of(q)); }

bool has_free_place(const queue_state* s) { return s->capacity == 0 || s->len + s->push_claims < s->capacity; }

// Each returns the condition variable to signal once the guard is given up
// (null for none): a waiter woken while the guard is still held would only
// block on it at once. Signalling after the unlock loses nothing: a waiter
// counted in pop_waiters or push_waiters looks at the state under the guard
// before it sleeps, so it either saw this change or sleeps by the time the
// signal comes.
pthread_cond_t* append_locked(queue_state* s, value q, value v) {
  value items = items_of(q);
  kest_modify(&kest_field(items, (s->head + s->len) % room_of(q)), v);
  s->len++;
  return s->pop_waiters != 0 ? &s->not_empty : nullptr;
}

pthread_cond_t* take_locked(queue_state* s, value q, value* out) {
  value items = items_of(q);
  value& slot = kest_field(items, s->head);
  *out = slot;
  kest_modify(&slot, kest_unit);  // the queue no longer keeps it
  s->head = (s->head + 1) % room_of(q);
  s->len--;
  return s->push_waiters != 0 ? &s->not_full : nullptr;
}

void wake(pthread_cond_t* cond) {
  // Not examined: a default condition variable fails only when corrupted.
  if (cond != nullptr) pthread_cond_signal(cond);
}

// A queue whose items block is full but that may hold more: moves the
// values, oldest first, into `bigger` (made by the caller with the guard
// free).
void grow_locked(queue_state* s, value q, value bigger) {
  value items = items_of(q);
  const uintptr_t room = room_of(q);
  for (uintptr_t i = 0; i < s->len; i++) kest_modify(&kest_field(bigger, i), kest_field(items, (s->head + i) % room));
  s->head = 0;
  kest_modify(&items_of(q), bigger);
}

[[noreturn]] void raise_closed(const char* operation, const char* why) {
  kit::raise_named(closed_exception, operation, why);
}

// ---- push and pop ----------------------------------------------------------

// Appends `v` by `d`: true when it did, false when the time ran out.
bool push_by(value q, value v, const char* operation, const waits::deadline* d) {
  kest_thread_check_caller(operation);
  value bigger = kest_unit;
  kest_local_roots roots(q, v, bigger);  // alive while this thread waits outside the runtime
  queue_state* s = state_of(q, operation);
  bool claimed = false;  // a place is ours, counted in push_claims
  for (;;) {
    enum { appended, closed, full, grow } step;
    pthread_cond_t* to_wake = nullptr;
    {
      guard_hold held(&s->core);
      if (s->closed) {
        if (claimed) s->push_claims--;
        step = closed;
      } else if (!claimed && !has_free_place(s)) {
        step = full;
        if (d->kind != waits::deadline::now) s->push_waiters++;
      } else if (s->len == room_of(q) && (bigger == kest_unit || kest_wosize_of(bigger) <= s->len)) {
        step = grow;  // below its capacity, so it may grow (a claim is kept meanwhile)
      } else {
        if (s->len == room_of(q)) grow_locked(s, q, bigger);
        if (claimed) s->push_claims--;
        to_wake = append_locked(s, q, v);
        step = appended;
      }
    }
    switch (step) {
      case appended:
        wake(to_wake);
        return true;
      case closed:
        raise_closed(operation, "the queue is closed");
      case grow:  // with the guard free: the allocation may collect
        // The capacity never changes: read without the guard.
        bigger = kest_alloc(s->capacity == 0 ? room_of(q) * 2 : std::min(room_of(q) * 2, s->capacity), 0);
        continue;
      case full:
        break;
    }
    if (d->kind == waits::deadline::now) return false;
    bool got_claim = false;
    const bool woken = waits::wait_until(
        "Queue.push", &s->core.guard, &s->not_full, *d,
        [s, &got_claim] {
          if (!s->closed) {
            if (!has_free_place(s)) return false;
            s->push_claims++;
            got_claim = true;
          }
          s->push_waiters--;
          return true;
        },
        [s] {
          s->push_waiters--;
          if (has_free_place(s) && s->push_waiters != 0) pthread_cond_signal(&s->not_full);
        });
    if (!woken) return false;
    claimed = got_claim;  // a wake-up by close claims nothing: the loop finds the queue closed
  }
}

// Takes the oldest value by `d`, or nothing when the time ran out.
std::optional<value> pop_by(value q, const char* operation, const waits::deadline* d) {
  kest_thread_check_caller(operation);
  kest_local_roots roots(q);
  queue_state* s = state_of(q, operation);
  bool claimed = false;  // an item is ours, counted in pop_claims
  for (;;) {
    bool took = false, closed_and_empty = false;  // closed and empty: no item, and none can come
    value v = kest_unit;
    pthread_cond_t* to_wake = nullptr;
    {
      guard_hold held(&s->core);
      if (claimed || s->len > s->pop_claims) {
        if (claimed) s->pop_claims--;
        to_wake = take_locked(s, q, &v);
        took = true;
      } else if (s->closed) {
        closed_and_empty = true;
      } else if (d->kind == waits::deadline::now) {
        return std::nullopt;
      } else {
        s->pop_waiters++;
      }
    }
    if (took) {
      wake(to_wake);
      return v;
    }
    if (closed_and_empty) raise_closed(operation, "the queue is closed and empty");
    bool got_claim = false;
    const bool woken = waits::wait_until(
        "Queue.pop", &s->core.guard, &s->not_empty, *d,
        [s, &got_claim] {
          if (s->len > s->pop_claims) {
            s->pop_claims++;
            got_claim = true;
          } else if (!s->closed) {
            return false;
          }
          s->pop_waiters--;
          return true;
        },
        [s] {
          s->pop_waiters--;
          if (s->len > s->pop_claims && s->pop_waiters != 0) pthread_cond_signal(&s->not_empty);
        });
    if (!woken) return std::nullopt;
    claimed = got_claim;  // a wake-up by close claims nothing: the loop finds the queue closed
  }
}

const waits::deadline untimed{waits::deadline::never, {}};
const waits::deadline polling{waits::deadline::now, {}};

}  // namespace

value create(intptr_t capacity) {
  kit::enter("Queue.create");
  if (capacity < 0) kest_invalid_argument("Queue.create: the capacity must be 0 (unbounded) or more");
  value state = kit::make_block(&queue_ops, sizeof(queue_state), "Queue.create", init_conds, remake_in_child);
  value items = kest_unit;
  kest_local_roots roots(state, items);
  auto* s = static_cast<queue_state*>(kest_custom_data(state));
  s->capacity = (uintptr_t)capacity;
  // Room grows with use up to the capacity: a large bound costs nothing
  // until it is filled.
  items = kest_alloc(capacity == 0 ? first_room : std::min(first_room, (uintptr_t)capacity), 0);
  return kest_alloc_2(0, state, items);
}

void push(value q, value v) { push_by(q, v, "Queue.push", &untimed); }

bool push_for(value q, value v, double seconds) {
  const waits::deadline d = waits::deadline_after(seconds, "Queue.push_for");
  return push_by(q, v, "Queue.push_for", &d);
}

bool try_push(value q, value v) { return push_by(q, v, "Queue.try_push", &polling); }

value pop(value q) { return *pop_by(q, "Queue.pop", &untimed); }

std::optional<value> pop_for(value q, double seconds) {
  const waits::deadline d = waits::deadline_after(seconds, "Queue.pop_for");
  return pop_by(q, "Queue.pop_for", &d);
}

std::optional<value> try_pop(value q) { return pop_by(q, "Queue.try_pop", &polling); }

intptr_t size(value q) {
  kest_thread_check_caller("Queue.size");
  queue_state* s = state_of(q, "Queue.size");
  guard_hold held(&s->core);
  return (intptr_t)s->len;
}

void close(value q) {
  kest_thread_check_caller("Queue.close");
  queue_state* s = state_of(q, "Queue.close");
  guard_hold held(&s->core);
  s->closed = true;
  pthread_cond_broadcast(&s->not_empty);
  pthread_cond_broadcast(&s->not_full);
}

bool is_closed(value q) {
  kest_thread_check_caller("Queue.is_closed");
  queue_state* s = state_of(q, "Queue.is_closed");
  guard_hold held(&s->core);
  return s->closed;
}

}  // namespace kest::queue
