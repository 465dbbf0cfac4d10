// Queues of values for language threads: FIFO, LIFO and priority queues,
// with task tracking, close and shutdown.
//
// A queue is an ordinary block of two fields: its state (a kit block) and
// the items, a block of values. Being fields of the queue, the items are
// kept alive by it and only by it. They are read and written only in the
// runtime and under the state's guard; the items block is replaced (the
// room grows with use, up to the capacity) under the guard too, the new
// block made beforehand, with the guard free, since making it may collect.
// A FIFO or LIFO queue uses the items block as a ring: `len` values from
// `head`, oldest first, every other field unit; a FIFO queue takes from the
// head, a LIFO queue from the tail. A priority queue keeps a binary heap of
// `len` entries of three fields (the value, its priority, its arrival
// number: lowest priority first, FIFO among equals), with `head` 0.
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
// value can come. A shutdown at once (`drained`) empties the queue and
// voids the poppers' claims (pop_claims 0): a claimer that finds `drained`
// raises Queue.Closed without taking anything. A clear keeps as many items
// as are claimed, so every claimer still finds one.
//
// Task tracking: `unfinished` counts the values pushed and not yet marked
// done (task_done); join waits for it to reach 0. Values a clear or a
// shutdown drops count as done.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <new>
#include <type_traits>

#include "kest/fail.h"
#include "kest/heap.h"
#include "kest/sync.h"
#include "kit_blocks.h"

namespace kest::queue {

namespace {

using kit::guard_hold;
using kit::kit_core;

constexpr uintptr_t first_room = 16;

enum class order { fifo, lifo, priority };

struct queue_state {
  kit_core core;
  pthread_cond_t not_empty;  // signalled when a value is appended, broadcast on close and shutdown
  pthread_cond_t not_full;   // signalled when a value is taken, broadcast on close, shutdown and clear
  pthread_cond_t all_done;   // broadcast when `unfinished` falls to 0
  order kind;                // never changes
  uintptr_t capacity;        // 0: unbounded; never changes
  // Under core.guard:
  uintptr_t head;  // field of the oldest value in the ring (FIFO, LIFO)
  uintptr_t len;   // values in the queue, claimed ones included
  uintptr_t pop_waiters;
  uintptr_t push_waiters;
  uintptr_t pop_claims;
  uintptr_t push_claims;
  uintptr_t unfinished;
  uint64_t arrivals;  // a priority queue's count of pushes: each entry's arrival number
  bool closed;
  bool drained;
};

// Fork child: the waiters and claimers were other threads, now gone. Their
// claimed items stay in the queue, free to take.
void forget_in_child(kit_core* c) {
  auto* s = reinterpret_cast<queue_state*>(c);
  s->pop_waiters = s->push_waiters = s->pop_claims = s->push_claims = 0;
}

static_assert(std::is_standard_layout_v<queue_state>, "condition variables are found by offset");
const kit::kit_type queue_type = {
    {"kest.queue", kit::finalize_block, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    "a queue",
    sizeof(queue_state),
    {offsetof(queue_state, not_empty), offsetof(queue_state, not_full), offsetof(queue_state, all_done)},
    3,
    forget_in_child,
};

value& items_of(value q) { return kest_field(q, 1); }

queue_state* state_of(value q, const char* operation) {
  if (!kest_is_block(q) || kest_tag_of(q) != 0 || kest_wosize_of(q) != 2) kit::raise_wrong_kind(operation, "a queue");
  return kit::payload_of<queue_state>(kest_field(q, 0), &queue_type, operation);
}

// ---- steps under the guard, in the runtime ---------------------------------

// Fields per entry of the items block.
uintptr_t width(const queue_state* s) { return s->kind == order::priority ? 3 : 1; }

uintptr_t room_of(const queue_state* s, value q) { return kest_wosize_of(items_of(q)) / width(s); }

bool has_free_place(const queue_state* s) { return s->capacity == 0 || s->len + s->push_claims < s->capacity; }

// Field `part` of entry `i` of a priority queue's heap.
value& entry_part(value items, uintptr_t i, uintptr_t part) { return kest_field(items, i * 3 + part); }
enum { entry_value, entry_priority, entry_arrival };

bool entry_before(value items, uintptr_t i, uintptr_t j) {
  const intptr_t pi = kest_int_of_value(entry_part(items, i, entry_priority));
  const intptr_t pj = kest_int_of_value(entry_part(items, j, entry_priority));
  if (pi != pj) return pi < pj;
  return kest_int_of_value(entry_part(items, i, entry_arrival)) < kest_int_of_value(entry_part(items, j, entry_arrival));
}

void swap_entries(value items, uintptr_t i, uintptr_t j) {
  for (uintptr_t part = 0; part < 3; part++) {
    const value t = entry_part(items, i, part);
    kest_modify(&entry_part(items, i, part), entry_part(items, j, part));
    kest_modify(&entry_part(items, j, part), t);
  }
}

// The ring field of the value a pop takes.
uintptr_t taken_field(const queue_state* s, uintptr_t room) {
  return s->kind == order::lifo ? (s->head + s->len - 1) % room : s->head;
}

// Each returns the condition variable to signal once the guard is given up
// (null for none): a waiter woken while the guard is still held would only
// block on it at once. Signalling after the unlock loses nothing: a waiter
// counted in pop_waiters or push_waiters looks at the state under the guard
// before it sleeps, so it either saw this change or sleeps by the time the
// signal comes.
pthread_cond_t* append_locked(queue_state* s, value q, value v, intptr_t priority) {
  value items = items_of(q);
  if (s->kind == order::priority) {
    uintptr_t i = s->len;
    kest_modify(&entry_part(items, i, entry_value), v);
    kest_modify(&entry_part(items, i, entry_priority), kest_value_of_int(priority));
    kest_modify(&entry_part(items, i, entry_arrival), kest_value_of_int((intptr_t)s->arrivals++));
    for (; i > 0 && entry_before(items, i, (i - 1) / 2); i = (i - 1) / 2) swap_entries(items, i, (i - 1) / 2);
  } else {
    kest_modify(&kest_field(items, (s->head + s->len) % room_of(s, q)), v);
  }
  s->len++;
  s->unfinished++;
  return s->pop_waiters != 0 ? &s->not_empty : nullptr;
}

pthread_cond_t* take_locked(queue_state* s, value q, value* out) {
  value items = items_of(q);
  if (s->kind == order::priority) {
    *out = entry_part(items, 0, entry_value);
    const uintptr_t last = s->len - 1;
    for (uintptr_t part = 0; part < 3; part++) {
      kest_modify(&entry_part(items, 0, part), entry_part(items, last, part));
      kest_modify(&entry_part(items, last, part), kest_unit);  // the queue no longer keeps it
    }
    for (uintptr_t i = 0;;) {
      uintptr_t first = i, l = 2 * i + 1, r = 2 * i + 2;
      if (l < last && entry_before(items, l, first)) first = l;
      if (r < last && entry_before(items, r, first)) first = r;
      if (first == i) break;
      swap_entries(items, i, first);
      i = first;
    }
  } else {
    const uintptr_t room = room_of(s, q);
    value& slot = kest_field(items, taken_field(s, room));
    *out = slot;
    kest_modify(&slot, kest_unit);  // the queue no longer keeps it
    if (s->kind == order::fifo) s->head = (s->head + 1) % room;
  }
  s->len--;
  return s->push_waiters != 0 ? &s->not_full : nullptr;
}

// Drops the newest values (the ring's tail; a heap's last entries, which
// leaves a heap) until `keep` are left; they count as done.
void drop_locked(queue_state* s, value q, uintptr_t keep) {
  value items = items_of(q);
  const uintptr_t room = room_of(s, q);
  for (; s->len > keep; s->len--) {
    if (s->kind == order::priority) {
      for (uintptr_t part = 0; part < 3; part++) kest_modify(&entry_part(items, s->len - 1, part), kest_unit);
    } else {
      kest_modify(&kest_field(items, (s->head + s->len - 1) % room), kest_unit);
    }
    // Done ahead of their pop by a task_done, maybe (it only counts).
    if (s->unfinished != 0) s->unfinished--;
  }
  if (s->unfinished == 0) pthread_cond_broadcast(&s->all_done);
}

// A queue whose items block is full but that may hold more: moves the
// entries, oldest first (a heap as it is), into `bigger` (made by the
// caller with the guard free).
void grow_locked(queue_state* s, value q, value bigger) {
  value items = items_of(q);
  if (s->kind == order::priority) {
    for (uintptr_t i = 0; i < s->len * 3; i++) kest_modify(&kest_field(bigger, i), kest_field(items, i));
  } else {
    const uintptr_t room = room_of(s, q);
    for (uintptr_t i = 0; i < s->len; i++)
      kest_modify(&kest_field(bigger, i), kest_field(items, (s->head + i) % room));
  }
  s->head = 0;
  kest_modify(&items_of(q), bigger);
}

[[noreturn]] void raise_closed(const char* operation, const char* why) {
  kit::raise_named(closed_exception, operation, why);
}

// ---- push and pop ----------------------------------------------------------

// The largest magnitude a priority may have: it is kept as an integer value.
constexpr intptr_t priority_bound = (intptr_t)1 << 62;

// Appends `v` by `d`: true when it did, false when the time ran out.
bool push_by(value q, value v, intptr_t priority, const char* operation, const waits::deadline* d) {
  kest_thread_check_caller(operation);
  value bigger = kest_unit;
  kest_local_roots roots(q, v, bigger);  // alive while this thread waits outside the runtime
  queue_state* s = state_of(q, operation);
  if (priority != 0 && s->kind != order::priority) {
    char message[120];
    snprintf(message, sizeof message, "%s: only a priority queue takes a priority", operation);
    kest_invalid_argument(message);
  }
  if (priority < -priority_bound || priority >= priority_bound) {
    char message[120];
    snprintf(message, sizeof message, "%s: the priority must lie between -2^62 and 2^62 - 1", operation);
    kest_invalid_argument(message);
  }
  bool claimed = false;  // a place is ours, counted in push_claims
  for (;;) {
    enum { appended, closed, full, grow } step;
    pthread_cond_t* to_wake = nullptr;
    uintptr_t room = 0;  // for grow: the items block's room as the guard saw it
    {
      guard_hold held(&s->core);
      if (s->closed) {
        if (claimed) s->push_claims--;
        step = closed;
      } else if (!claimed && !has_free_place(s)) {
        step = full;
        if (d->kind != waits::deadline::now) s->push_waiters++;
      } else if (s->len == room_of(s, q) && (bigger == kest_unit || kest_wosize_of(bigger) / width(s) <= s->len)) {
        step = grow;  // below its capacity, so it may grow (a claim is kept meanwhile)
        room = room_of(s, q);
      } else {
        if (s->len == room_of(s, q)) grow_locked(s, q, bigger);
        if (claimed) s->push_claims--;
        to_wake = append_locked(s, q, v, priority);
        step = appended;
      }
    }
    switch (step) {
      case appended:
        if (to_wake != nullptr) kest_thread_defer_signal(to_wake);
        return true;
      case closed:
        raise_closed(operation, "the queue is closed");
      case grow:  // with the guard free: the allocation may collect
        // The capacity and the kind never change: read without the guard.
        // The room was read under it (another domain's pusher may grow the
        // queue meanwhile; the loop then finds `bigger` too small, or the
        // room enough).
        bigger = kest_alloc((s->capacity == 0 ? room * 2 : std::min(room * 2, s->capacity)) * width(s), 0);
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

// Takes the next value by `d`, or nothing when the time ran out.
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
      if (claimed && s->drained) {  // the shutdown voided the claim
        closed_and_empty = true;
      } else if (claimed || s->len > s->pop_claims) {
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
      if (to_wake != nullptr) kest_thread_defer_signal(to_wake);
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

bool join_by(value q, const char* operation, const waits::deadline& d) {
  kest_thread_check_caller(operation);
  kest_local_roots roots(q);
  queue_state* s = state_of(q, operation);
  {
    guard_hold held(&s->core);
    if (s->unfinished == 0) return true;
  }
  if (d.kind == waits::deadline::now) return false;
  return waits::wait_until("Queue.join", &s->core.guard, &s->all_done, d, [s] { return s->unfinished == 0; });
}

const waits::deadline untimed{waits::deadline::never, {}};
const waits::deadline polling{waits::deadline::now, {}};

value make_queue(intptr_t capacity, order kind, const char* operation) {
  kit::enter(operation);
  if (capacity < 0) {
    char message[120];
    snprintf(message, sizeof message, "%s: the capacity must be 0 (unbounded) or more", operation);
    kest_invalid_argument(message);
  }
  value state = kit::make_block(&queue_type, operation);
  value items = kest_unit;
  kest_local_roots roots(state, items);
  auto* s = static_cast<queue_state*>(kest_custom_data(state));
  s->capacity = (uintptr_t)capacity;
  s->kind = kind;
  // Room grows with use up to the capacity: a large bound costs nothing
  // until it is filled.
  items = kest_alloc((capacity == 0 ? first_room : std::min(first_room, (uintptr_t)capacity)) * width(s), 0);
  return kest_alloc_2(0, state, items);
}

}  // namespace

value create(intptr_t capacity) { return make_queue(capacity, order::fifo, "Queue.create"); }

value create_lifo(intptr_t capacity) { return make_queue(capacity, order::lifo, "Queue.create_lifo"); }

value create_priority(intptr_t capacity) { return make_queue(capacity, order::priority, "Queue.create_priority"); }

void push(value q, value v, intptr_t priority) { push_by(q, v, priority, "Queue.push", &untimed); }

bool push_for(value q, value v, double seconds, intptr_t priority) {
  const waits::deadline d = waits::deadline_after(seconds, "Queue.push_for");
  return push_by(q, v, priority, "Queue.push_for", &d);
}

bool try_push(value q, value v, intptr_t priority) { return push_by(q, v, priority, "Queue.try_push", &polling); }

value pop(value q) { return *pop_by(q, "Queue.pop", &untimed); }

std::optional<value> pop_for(value q, double seconds) {
  const waits::deadline d = waits::deadline_after(seconds, "Queue.pop_for");
  return pop_by(q, "Queue.pop_for", &d);
}

std::optional<value> try_pop(value q) { return pop_by(q, "Queue.try_pop", &polling); }

void task_done(value q) {
  kest_thread_check_caller("Queue.task_done");
  queue_state* s = state_of(q, "Queue.task_done");
  bool too_many;
  {
    guard_hold held(&s->core);
    too_many = s->unfinished == 0;
    if (!too_many && --s->unfinished == 0) pthread_cond_broadcast(&s->all_done);
  }
  if (too_many) kest_failwith("Queue.task_done: called more times than values were pushed");
}

void join(value q) { join_by(q, "Queue.join", untimed); }

bool join_for(value q, double seconds) {
  return join_by(q, "Queue.join_for", waits::deadline_after(seconds, "Queue.join_for"));
}

intptr_t size(value q) {
  kest_thread_check_caller("Queue.size");
  queue_state* s = state_of(q, "Queue.size");
  guard_hold held(&s->core);
  return (intptr_t)s->len;
}

intptr_t capacity(value q) {
  kest_thread_check_caller("Queue.capacity");
  return (intptr_t)state_of(q, "Queue.capacity")->capacity;
}

intptr_t waiting(value q) {
  kest_thread_check_caller("Queue.waiting");
  queue_state* s = state_of(q, "Queue.waiting");
  guard_hold held(&s->core);
  return (intptr_t)(s->pop_waiters + s->push_waiters);
}

void clear(value q) {
  kest_thread_check_caller("Queue.clear");
  queue_state* s = state_of(q, "Queue.clear");
  guard_hold held(&s->core);
  if (s->len == s->pop_claims) return;
  drop_locked(s, q, s->pop_claims);
  if (s->push_waiters != 0) pthread_cond_broadcast(&s->not_full);
}

namespace {
void shut_by(value q, bool immediate, const char* operation) {
  kest_thread_check_caller(operation);
  queue_state* s = state_of(q, operation);
  guard_hold held(&s->core);
  s->closed = true;
  if (immediate && !s->drained) {
    s->drained = true;
    s->pop_claims = 0;
    drop_locked(s, q, 0);
  }
  pthread_cond_broadcast(&s->not_empty);
  pthread_cond_broadcast(&s->not_full);
}
}  // namespace

void shutdown(value q, bool immediate) { shut_by(q, immediate, "Queue.shutdown"); }

void close(value q) { shut_by(q, false, "Queue.close"); }

bool is_closed(value q) {
  kest_thread_check_caller("Queue.is_closed");
  queue_state* s = state_of(q, "Queue.is_closed");
  guard_hold held(&s->core);
  return s->closed;
}

}  // namespace kest::queue
