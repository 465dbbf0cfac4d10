// Events for language threads: a flag and a count of the times it was set.
// A waiter notes the count as it starts and returns once the flag is set or
// the count has moved, so a set wakes every thread waiting then, even when a
// clear comes before the waiter runs again.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kest/fail.h"
#include "kest/sync.h"
#include "kit_blocks.h"

namespace kest::event {

namespace {

using kit::guard_hold;
using kit::kit_core;

struct event_state {
  kit_core core;
  pthread_cond_t changed;  // broadcast by every set that raises the flag
  // Under core.guard:
  bool flag;
  uint64_t sets;  // how often the flag went up
};

static_assert(std::is_standard_layout_v<event_state>, "condition variables are found by offset");
const kit::kit_type event_type = {
    {"kest.event", kit::finalize_block, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    "an event",
    sizeof(event_state),
    {offsetof(event_state, changed)},
    1,
    nullptr,  // nothing counts waiters
};

event_state* state_of(value v, const char* operation) { return kit::payload_of<event_state>(v, &event_type, operation); }

bool wait_by(value v, const char* operation, const waits::deadline& d) {
  kest_thread_check_caller(operation);
  kest_local_roots roots(v);  // alive while this thread waits outside the runtime
  event_state* s = state_of(v, operation);
  uint64_t seen;
  {
    guard_hold held(&s->core);
    if (s->flag) return true;
    if (d.kind == waits::deadline::now) return false;
    seen = s->sets;
  }
  return waits::wait_until(
      "Event.wait", &s->core.guard, &s->changed, d, [s, seen] { return s->flag || s->sets != seen; }, [] {});
}

}  // namespace

value create() {
  kit::enter("Event.create");
  return kit::make_block(&event_type, "Event.create");
}

void set(value v) {
  kest_thread_check_caller("Event.set");
  event_state* s = state_of(v, "Event.set");
  guard_hold held(&s->core);
  if (s->flag) return;
  s->flag = true;
  s->sets++;
  pthread_cond_broadcast(&s->changed);
}

void clear(value v) {
  kest_thread_check_caller("Event.clear");
  event_state* s = state_of(v, "Event.clear");
  guard_hold held(&s->core);
  s->flag = false;
}

bool is_set(value v) {
  kest_thread_check_caller("Event.is_set");
  event_state* s = state_of(v, "Event.is_set");
  guard_hold held(&s->core);
  return s->flag;
}

void wait(value v) { wait_by(v, "Event.wait", waits::deadline{waits::deadline::never, {}}); }

bool wait_for(value v, double seconds) {
  return wait_by(v, "Event.wait_for", waits::deadline_after(seconds, "Event.wait_for"));
}

}  // namespace kest::event
