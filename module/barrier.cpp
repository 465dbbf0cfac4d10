// Barriers for language threads.
//
// Each party waiting in the current round has a node on its own stack,
// queued in the barrier under its guard. Whoever ends the round (the last
// arrival, a break, a reset) gives every queued node its outcome and empties
// the queue, under the guard; a waiter reads its node's outcome under the
// guard as its wait ends, and its node is off the queue by then. So each
// waiter learns how its own round ended, however many rounds follow before
// it runs again. A waiter whose wait ends with no outcome (its time ran out,
// or it is interrupted) breaks the barrier for the others.
#include <cstdint>

#include "kest/fail.h"
#include "kest/sync.h"
#include "kit_blocks.h"

namespace kest::barrier {

namespace {

using kit::guard_hold;
using kit::kit_core;

enum class outcome { waiting, released, broken };

struct party {
  party* next;
  outcome result;
};

struct barrier_state {
  kit_core core;
  pthread_cond_t round_over;  // broadcast when a round ends, however
  // Under core.guard:
  intptr_t parties;
  intptr_t arrived;  // in the current round; the queue holds all but a last one
  bool broken;
  party* queued;
};

void finalize(value v) {
  auto* s = static_cast<barrier_state*>(kest_custom_data(v));
  if (!s->core.made) return;
  pthread_cond_destroy(&s->round_over);
  kit::destroy_core(&s->core);
}

const kest_custom_operations barrier_ops = {
    "kest.barrier", finalize, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

int init_conds(kit_core* c) { return pthread_cond_init(&reinterpret_cast<barrier_state*>(c)->round_over, nullptr); }

// Fork child: the queued parties were other threads, and their nodes were on
// stacks that do not exist there. The round starts again, empty.
void remake_in_child(kit_core* c) {
  auto* s = reinterpret_cast<barrier_state*>(c);
  pthread_cond_init(&s->round_over, nullptr);
  s->queued = nullptr;
  s->arrived = 0;
}

barrier_state* state_of(value v, const char* operation) {
  return kit::payload_of<barrier_state>(v, &barrier_ops, operation);
}

// Ends the round, giving every queued party `result`.
void end_round_locked(barrier_state* s, outcome result) {
  for (party* p = s->queued; p != nullptr; p = p->next) p->result = result;
  s->queued = nullptr;
  s->arrived = 0;
  pthread_cond_broadcast(&s->round_over);
}

[[noreturn]] void raise_broken(const char* operation) {
  kit::raise_named(broken_exception, operation, "the barrier is broken");
}

std::optional<arrival> wait_by(value v, const char* operation, const waits::deadline& d) {
  kest_thread_check_caller(operation);
  kest_local_roots roots(v);  // alive while this thread waits outside the runtime
  barrier_state* s = state_of(v, operation);
  party me{nullptr, outcome::waiting};
  intptr_t index;
  bool broken = false;
  {
    guard_hold held(&s->core);
    if (s->broken) {
      broken = true;
    } else {
      index = s->arrived++;
      if (s->arrived == s->parties) {
        end_round_locked(s, outcome::released);
        return arrival{index, true};
      }
      if (d.kind == waits::deadline::now) {  // a poll that is not the last runs out at once
        s->broken = true;
        end_round_locked(s, outcome::broken);
        return std::nullopt;
      }
      me.next = s->queued;
      s->queued = &me;
    }
  }
  if (broken) raise_broken(operation);
  outcome result = outcome::waiting;
  const bool ended = waits::wait_until(
      "Barrier.wait", &s->core.guard, &s->round_over, d,
      [&me, &result] {
        result = me.result;
        return result != outcome::waiting;
      },
      [s] {  // still queued, so the round is still on: it breaks, for all
        s->broken = true;
        end_round_locked(s, outcome::broken);
      });
  if (!ended) return std::nullopt;
  if (result == outcome::broken) raise_broken(operation);
  return arrival{index, false};
}

}  // namespace

value create(intptr_t parties) {
  kit::enter("Barrier.create");
  if (parties < 1) kest_invalid_argument("Barrier.create: a barrier has 1 party or more");
  value v = kit::make_block(&barrier_ops, sizeof(barrier_state), "Barrier.create", init_conds, remake_in_child);
  static_cast<barrier_state*>(kest_custom_data(v))->parties = parties;
  return v;
}

arrival wait(value b) { return *wait_by(b, "Barrier.wait", waits::deadline{waits::deadline::never, {}}); }

std::optional<arrival> wait_for(value b, double seconds) {
  return wait_by(b, "Barrier.wait_for", waits::deadline_after(seconds, "Barrier.wait_for"));
}

void abort(value b) {
  kest_thread_check_caller("Barrier.abort");
  barrier_state* s = state_of(b, "Barrier.abort");
  guard_hold held(&s->core);
  s->broken = true;
  end_round_locked(s, outcome::broken);
}

void reset(value b) {
  kest_thread_check_caller("Barrier.reset");
  barrier_state* s = state_of(b, "Barrier.reset");
  guard_hold held(&s->core);
  end_round_locked(s, outcome::broken);
  s->broken = false;
}

intptr_t parties(value b) {
  kest_thread_check_caller("Barrier.parties");
  barrier_state* s = state_of(b, "Barrier.parties");
  guard_hold held(&s->core);
  return s->parties;
}

intptr_t waiting(value b) {
  kest_thread_check_caller("Barrier.waiting");
  barrier_state* s = state_of(b, "Barrier.waiting");
  guard_hold held(&s->core);
  return s->arrived;
}

bool is_broken(value b) {
  kest_thread_check_caller("Barrier.is_broken");
  barrier_state* s = state_of(b, "Barrier.is_broken");
  guard_hold held(&s->core);
  return s->broken;
}

}  // namespace kest::barrier
