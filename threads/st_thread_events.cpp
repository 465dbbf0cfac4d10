// Thread event hooks: adding, removing, and calling them from any thread.
//
// Protocol. The hooks live in a fixed table of slots. Writers (add, remove,
// the statistics switch) take `table_lock`; the dispatch, which runs in any
// thread at any event, takes no lock.
// - A slot's `state` is FREE, LIVE or DEAD. Its `hook`, `mask`, `user_data`
//   and `generation` are written only while it is FREE, by an adder under
//   `table_lock`, before the store that makes it LIVE; a reader reads them
//   only after it loaded LIVE, so it sees them complete.
// - Calls under way are counted in `calls[0]` and `calls[1]`; the low bit of
//   `phase` says which one new dispatches use. A dispatch loads `phase`,
//   increments that counter, and only then loads the slots' states; it
//   decrements the same counter once it has called every hook it found LIVE.
// - Remove (under `table_lock`) stores DEAD, then twice flips `phase` and
//   waits until the counter in use before that flip is 0; then the slot is
//   FREE and its handle dead (the generation in the handle no longer
//   matches). No call begins or runs after remove returns: every operation
//   above is seq_cst, so they fall in one total order. A dispatch that
//   loaded LIVE incremented its counter before that load, so before DEAD,
//   so before both waits; the two waits examine the two counters, so one of
//   them examines this dispatch's counter after its increment and waits for
//   its decrement. A dispatch that loaded the state after DEAD skips the slot.
// - Remove ends: each wait is for a counter that dispatches starting after
//   its flip no longer increment, so it drains once the calls under way and
//   the few that read `phase` just before the flip are done (a steady stream
//   of events cannot hold it up, as one shared counter would).
// - A hook that removed a hook would wait for its own dispatch: a
//   thread-local depth refuses that (EDEADLK).
// - A dispatch runs with cancellation off (kest/thread_cancellation.h): a hook may reach
//   a cancellation point (a write, say), and a thread unwound from there
//   would leave its counter incremented, so that remove waits for ever, and
//   the lock its call site holds (the master lock's mutex, the domain lock)
//   held by a thread that is gone. The request stays pending and acts at the
//   thread's next cancellation point outside the library.
// - `thread_events_wanted` is rewritten by the writers after each change, as
//   the union of the LIVE masks and the statistics bit.
// - Lock order (the whole table: docs/design.md): `table_lock` is a leaf.
//   Dispatch runs under whatever its call site holds (the domain lock for
//   RESUMED, the master lock's mutex for a yield's SUSPENDED), never under
//   `table_lock`.
// - Fork child: only the forking thread exists, and it is not inside a
//   dispatch (the fork hook runs in the runtime, outside any event). The
//   counters may count calls of threads that are gone: they are cleared, and
//   `table_lock` re-made, before anything else in the child can use them.
#include "st_thread_events.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include "kest/thread_cancellation.h"
#include "st_thread_stats.h"

std::atomic<uint32_t> thread_events_wanted{0};

namespace {

constexpr int HOOK_SLOTS = 16;
constexpr uint64_t SLOT_BITS = 8;  // a handle: generation << SLOT_BITS | (slot + 1)

enum slot_state : uint32_t { SLOT_FREE, SLOT_LIVE, SLOT_DEAD };

struct hook_slot {
  std::atomic<uint32_t> state{SLOT_FREE};
  kest_thread_event_hook_fn hook = nullptr;  // written only while FREE
  uint32_t mask = 0;
  void* user_data = nullptr;
  uint64_t generation = 0;  // written only under table_lock
};

pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
hook_slot slots[HOOK_SLOTS];
std::atomic<uint32_t> phase{0};
std::atomic<uint32_t> calls[2];

// Hook calls under way in this thread (0 or 1: hooks make no events).
__thread int dispatch_depth = 0;

// Under table_lock.
void recompute_wanted_locked() {
  uint32_t wanted = thread_events_wanted.load(std::memory_order_relaxed) & THREAD_EVENTS_FOR_STATS;
  for (hook_slot& s : slots)
    if (s.state.load(std::memory_order_relaxed) == SLOT_LIVE) wanted |= s.mask;
  thread_events_wanted.store(wanted, std::memory_order_relaxed);
}

// Under table_lock: waits until every dispatch that could have seen a slot
// LIVE before the caller marked it DEAD has ended.
void wait_for_calls_under_way_locked() {
  for (int flip = 0; flip < 2; flip++) {
    const uint32_t before = phase.fetch_add(1, std::memory_order_seq_cst);
    while (calls[before & 1].load(std::memory_order_seq_cst) != 0) sched_yield();
  }
}

}  // namespace

uint64_t thread_event_clock(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

void thread_events_dispatch(const kest_thread_event& e) {
  kest_thread_cancellation_off no_cancellation;
  const uint32_t counter = phase.load(std::memory_order_seq_cst) & 1;
  calls[counter].fetch_add(1, std::memory_order_seq_cst);
  dispatch_depth++;
  for (hook_slot& s : slots) {
    if (s.state.load(std::memory_order_seq_cst) != SLOT_LIVE) continue;
    if ((s.mask & (uint32_t)e.kind) != 0) s.hook(&e, s.user_data);
  }
  dispatch_depth--;
  calls[counter].fetch_sub(1, std::memory_order_seq_cst);
}

void thread_events_after_fork(void) {
  pthread_mutex_init(&table_lock, nullptr);
  calls[0].store(0, std::memory_order_relaxed);
  calls[1].store(0, std::memory_order_relaxed);
}

void thread_events_want_stats(bool on) {
  pthread_mutex_lock(&table_lock);
  thread_stats_switch_locked(on);
  pthread_mutex_unlock(&table_lock);
}

kest_thread_event_hook_t kest_thread_add_event_hook(kest_thread_event_hook_fn hook, int event_mask, void* user_data) {
  const uint32_t mask = (uint32_t)event_mask & KEST_THREAD_EVENT_ALL;
  if (hook == nullptr || mask == 0) return 0;
  kest_thread_event_hook_t handle = 0;
  pthread_mutex_lock(&table_lock);
  for (int i = 0; i < HOOK_SLOTS; i++) {
    hook_slot& s = slots[i];
    if (s.state.load(std::memory_order_relaxed) != SLOT_FREE) continue;
    s.hook = hook;
    s.mask = mask;
    s.user_data = user_data;
    s.generation++;
    s.state.store(SLOT_LIVE, std::memory_order_seq_cst);
    handle = s.generation << SLOT_BITS | (uint64_t)(i + 1);
    recompute_wanted_locked();
    break;
  }
  pthread_mutex_unlock(&table_lock);
  return handle;
}

int kest_thread_remove_event_hook(kest_thread_event_hook_t handle) {
  if (dispatch_depth != 0) return EDEADLK;
  const uint64_t index = (handle & ((1u << SLOT_BITS) - 1)) - 1;
  if (handle == 0 || index >= (uint64_t)HOOK_SLOTS) return EINVAL;
  hook_slot& s = slots[index];
  int rc = EINVAL;
  pthread_mutex_lock(&table_lock);
  if (s.state.load(std::memory_order_relaxed) == SLOT_LIVE && s.generation == handle >> SLOT_BITS) {
    s.state.store(SLOT_DEAD, std::memory_order_seq_cst);
    recompute_wanted_locked();
    wait_for_calls_under_way_locked();
    s.state.store(SLOT_FREE, std::memory_order_seq_cst);
    rc = 0;
  }
  pthread_mutex_unlock(&table_lock);
  return rc;
}
