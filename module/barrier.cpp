// Barriers for language threads.
//
// A barrier is an ordinary block of two fields: its state (a kit block) and
// its action (a closure, or unit for none), which the barrier keeps alive,
// and only it.
//
// Each party waiting in a round has a node on its own stack, queued in the
// barrier under its guard: a node is queued exactly while its outcome is
// `waiting`. Whoever ends the round (the last arrival, a break, a reset)
// gives every queued node its outcome and empties the queue, under the
// guard; a waiter reads its node's outcome under the guard as its wait
// ends. So each waiter learns how its own round ended, however many rounds
// follow before it runs again, and a waiter whose wait is cut short (its
// time ran out, an interrupt, a signal handler's exception) asks its node
// again as it abandons: still waiting, it breaks its own round for all; its
// round over, the wait ends with that round's outcome (an interrupt stays
// queued for the next safepoint), and no later round is touched.
//
// With an action, the last arrival closes the round instead of releasing
// it: it runs the action, in its own thread and in the runtime, with the
// guard free, while the round's other parties stay queued; then it releases
// them, or, when the action raised, breaks the barrier and gives each of
// them the exception (stored, under the guard and in the runtime, into a
// slot each waiter keeps rooted for it) and raises it too. A party that
// arrives while a round closes waits for it to end first and then arrives
// in the next round; its wait cut short meanwhile ends only its own wait.
// An abort or a reset while a round closes ends that round for its queued
// parties (Barrier.Broken), and the closer raises Barrier.Broken (or the
// action's exception) once its action returns. A wait at the barrier by
// its own action, while its round closes, raises: it would wait for the
// round that waits for it.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kest/fail.h"
#include "kest/sync.h"
#include "kit_blocks.h"

namespace kest::barrier {

namespace {

using kit::guard_hold;
using kit::kit_core;

enum class outcome { waiting, released, broken, action_raised };

struct party {
  party* next;
  outcome result;
  value* raised;  // the waiter's rooted slot for the action's exception
};

struct barrier_state {
  kit_core core;
  pthread_cond_t round_over;  // broadcast when a round ends, however
  // Under core.guard:
  intptr_t parties;  // never changes
  intptr_t arrived;  // in the current round; the queue holds all but a last one
  bool broken;
  bool closing;     // the round is full and its last party runs the action
  const void* closer;  // while closing: the thread that runs the action (this_thread_mark's address)
  uint64_t rounds;  // rounds ended: a closer tells by it whether its round was ended for it
  party* queued;
};

// Its address names the calling system thread, as a closer.
thread_local char this_thread_mark;

// Fork child: the queued parties and a closer were other threads, and their
// nodes were on stacks that do not exist there. The round starts again,
// empty.
void forget_in_child(kit_core* c) {
  auto* s = reinterpret_cast<barrier_state*>(c);
  s->queued = nullptr;
  s->arrived = 0;
  s->closing = false;
}

static_assert(std::is_standard_layout_v<barrier_state>, "condition variables are found by offset");
const kit::kit_type barrier_type = {
    {"kest.barrier", kit::finalize_block, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    "a barrier",
    sizeof(barrier_state),
    {offsetof(barrier_state, round_over)},
    1,
    forget_in_child,
};

value& action_of(value b) { return kest_field(b, 1); }

barrier_state* state_of(value b, const char* operation) {
  if (!kest_is_block(b) || kest_tag_of(b) != 0 || kest_wosize_of(b) != 2) kit::raise_wrong_kind(operation, "a barrier");
  return kit::payload_of<barrier_state>(kest_field(b, 0), &barrier_type, operation);
}

// Ends the round, giving every queued party `result` (and, for
// action_raised, the exception `raised`: in the runtime only).
void end_round_locked(barrier_state* s, outcome result, value raised = kest_unit) {
  for (party* p = s->queued; p != nullptr; p = p->next) {
    p->result = result;
    if (result == outcome::action_raised) *p->raised = raised;
  }
  s->queued = nullptr;
  s->arrived = 0;
  s->closing = false;
  s->rounds++;
  pthread_cond_broadcast(&s->round_over);
}

[[noreturn]] void raise_broken(const char* operation) {
  kit::raise_named(broken_exception, operation, "the barrier is broken");
}

// The last arrival of a barrier with an action: runs it and ends the round
// `round` (s->rounds as the arrival made the caller the closer, under the
// same hold of the guard: a break that comes between would otherwise let
// the closer end a later round).
arrival close_round(value b, barrier_state* s, intptr_t index, uint64_t round, const char* operation) {
  value r = kest_callback_exn(action_of(b), kest_unit);
  value raised = kest_is_exception_result(r) ? kest_exception_of_result(r) : kest_unit;
  kest_local_roots roots(raised);
  bool ended_for_us;  // an abort or a reset ended the round meanwhile
  {
    guard_hold held(&s->core);
    ended_for_us = s->rounds != round;
    if (!ended_for_us) {
      if (kest_is_exception_result(r)) {
        s->broken = true;
        end_round_locked(s, outcome::action_raised, raised);
      } else {
        end_round_locked(s, outcome::released);
      }
    }
  }
  if (kest_is_exception_result(r)) kest_raise(raised);
  if (ended_for_us) raise_broken(operation);
  return arrival{index, true};
}

// Waits until no round closes (a party that came while one did); false when
// the time ran out.
bool wait_while_closing(barrier_state* s, const waits::deadline& d) {
  return waits::wait_until("Barrier.wait", &s->core.guard, &s->round_over, d, [s] { return !s->closing; });
}

std::optional<arrival> wait_by(value b, const char* operation, const waits::deadline& d) {
  kest_thread_check_caller(operation);
  value raised = kest_unit;
  kest_local_roots roots(b, raised);  // alive while this thread waits outside the runtime
  barrier_state* s = state_of(b, operation);
  party me{nullptr, outcome::waiting, &raised};
  intptr_t index = 0;
  uint64_t round = 0;  // for closes
  enum { queued, last, closes, broken, full, timed_out, by_the_action } step;
  for (;;) {
    {
      guard_hold held(&s->core);
      if (s->broken) {
        step = broken;
      } else if (s->closing && s->closer == &this_thread_mark) {
        step = by_the_action;  // it would wait for its own round, which waits for it
      } else if (s->closing) {
        step = d.kind == waits::deadline::now ? timed_out : full;
      } else {
        index = s->arrived++;
        if (s->arrived == s->parties) {
          if (action_of(b) == kest_unit) {
            end_round_locked(s, outcome::released);
            step = last;
          } else {
            s->closing = true;
            s->closer = &this_thread_mark;
            round = s->rounds;
            step = closes;
          }
        } else if (d.kind == waits::deadline::now) {  // a poll that is not the last runs out at once
          s->broken = true;
          end_round_locked(s, outcome::broken);
          step = timed_out;
        } else {
          me.next = s->queued;
          s->queued = &me;
          step = queued;
        }
      }
    }
    if (step != full) break;
    if (!wait_while_closing(s, d)) return std::nullopt;
  }
  switch (step) {
    case broken:
      raise_broken(operation);
    case by_the_action:
      kit::raise_named(KEST_EXN_FAILURE, operation,
                       "called by the barrier's own action (its round ends only once the action returns)");
    case timed_out:
      return std::nullopt;
    case last:
      return arrival{index, true};
    case closes:
      return close_round(b, s, index, round, operation);
    default:
      break;
  }
  outcome result = outcome::waiting;
  const bool ended = waits::wait_until(
      "Barrier.wait", &s->core.guard, &s->round_over, d,
      [&me, &result] {
        result = me.result;
        return result != outcome::waiting;
      },
      [s, &me, &result] {
        result = me.result;
        if (result != outcome::waiting) return true;  // its round is over: it ends with it
        // Still queued, so its own round is still on: it breaks, for all.
        s->broken = true;
        end_round_locked(s, outcome::broken);
        return false;
      });
  if (!ended) return std::nullopt;
  if (result == outcome::broken) raise_broken(operation);
  if (result == outcome::action_raised) kest_raise(raised);
  return arrival{index, false};
}

}  // namespace

value create(intptr_t parties, value action) {
  kit::enter("Barrier.create");
  if (parties < 1) kest_invalid_argument("Barrier.create: a barrier has 1 party or more");
  if (action != kest_unit && (!kest_is_block(action) || kest_tag_of(action) != KEST_TAG_CLOSURE))
    kest_invalid_argument("Barrier.create: the action must be a closure, or unit for none");
  kest_local_roots roots(action);
  value state = kit::make_block(&barrier_type, "Barrier.create");
  static_cast<barrier_state*>(kest_custom_data(state))->parties = parties;
  kest_local_roots state_root(state);
  return kest_alloc_2(0, state, action);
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
  return state_of(b, "Barrier.parties")->parties;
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
