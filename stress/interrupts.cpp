// Interrupts, timed waits and sleeps in the mix: a worker interrupts a helper
// it made while the helper stands in one chosen state (waiting for a lock,
// in a condition wait, joining, sleeping, running, inside a defer scope, or
// ended), and checks what the helper saw and left: the interrupt raised
// exactly once, a lock waited for not taken, a condition wait's mutex held
// again, a joined thread still joinable, a deferred interrupt only after its
// scope. Timed waits that time out are checked to leave their mutex as it
// was. The run's end checks that every interrupt sent was raised once or
// dropped with its reason.
#include <atomic>
#include <memory>
#include <string>

#include "kest/thread.h"
#include "parts.h"

namespace stress {

namespace {

enum target_state { IN_LOCK, IN_CONDITION, IN_JOIN, IN_SLEEP, RUNNING, DEFERRING, ENDED, STATES };
const char* const state_names[] = {"a lock", "a condition wait", "a join", "a sleep", "language code",
                                   "a defer scope", "its end"};
const char* const wait_labels[] = {"Mutex.lock", "Condition.wait", "Thread.join", "Thread.sleep"};

// Mutexes and conditions made: each a block with a finalizer the run's end
// check counts.
std::atomic<uint64_t> g_blocks{0};
std::atomic<uint64_t> g_raised{0};  // interrupts the helpers caught

// What a round's worker and helper share, outside the heap.
struct round_state {
  target_state state;
  std::atomic<bool> in_scope{false};   // DEFERRING: the helper's scope is open; RUNNING: it runs
  std::atomic<bool> sent{false};       // DEFERRING: the interrupt was sent
  std::atomic<bool> release{false};    // IN_JOIN: the joined thread may end
  std::atomic<int> raised{0};          // Thread.Interrupted seen by the helper
  std::atomic<int> early{0};           // raised inside the defer scope
  std::atomic<bool> still_held{true};  // IN_CONDITION: the mutex was held again
};

round_state& state_of(uintptr_t arg) { return *reinterpret_cast<round_state*>(arg); }

struct helper_call {
  value objects;  // {mutex, condition, joinee}
  round_state* s;
};

bool is_interrupt(value r) {
  return kest_is_exception_result(r) && kest_exception_of_result(r) == kest::thread::interrupted();
}

value in_state(void* data) {
  auto* c = static_cast<helper_call*>(data);
  round_state& s = *c->s;
  value m = kest_field(c->objects, 0), cond = kest_field(c->objects, 1), joinee = kest_field(c->objects, 2);
  kest_local_roots roots(m, cond, joinee);
  switch (s.state) {
    case IN_LOCK:
      kest::mutex::lock(m);  // the worker holds it: only the interrupt ends this
      violation("an interrupted lock took its mutex");
      kest::mutex::unlock(m);
      break;
    case IN_JOIN:
      kest::thread::join(joinee);
      break;
    case IN_SLEEP:
      kest::thread::sleep(1e9);
      break;
    case RUNNING:
      s.in_scope = true;
      for (;;) kest_poll();
    case DEFERRING: {
      {
        kest::thread::defer_interrupts held;
        s.in_scope = true;
        while (!s.sent.load()) {
          value r = kest_protect(
              [](void*) -> value {
                kest::thread::sleep(0.001);
                kest_poll();
                return kest_unit;
              },
              nullptr);
          if (is_interrupt(r)) s.early++;
        }
      }
      kest_poll();  // the first safepoint after the scope
      violation("a deferred interrupt did not arrive after its scope");
      break;
    }
    default:
      break;
  }
  return kest_unit;
}

// The condition wait as its own step, so that what it raises is caught while
// the helper can still check that it holds the mutex.
value wait_on(void* data) {
  value* mc = static_cast<value*>(data);
  for (;;) kest::condition::wait(mc[1], mc[0]);
}

void helper(value objects, uintptr_t arg) {
  round_state& s = state_of(arg);
  if (s.state == ENDED) return;
  if (s.state == IN_CONDITION) {
    value mc[2] = {kest_field(objects, 0), kest_field(objects, 1)};
    kest_local_roots roots(mc[0], mc[1]);
    kest::mutex::lock(mc[0]);
    value r = kest_protect(wait_on, mc);
    // Unlocking a mutex the caller does not hold raises: the wait must have
    // taken it back before it raised.
    value u = kest_protect([](void* m) -> value { kest::mutex::unlock(*static_cast<value*>(m)); return kest_unit; },
                           &mc[0]);
    if (kest_is_exception_result(u)) s.still_held = false;
    if (is_interrupt(r)) s.raised++;
    else violation("a condition wait ended otherwise than by its interrupt");
    return;
  }
  helper_call c{objects, &s};
  kest_local_roots roots(c.objects);
  value r = kest_protect(in_state, &c);
  if (is_interrupt(r)) s.raised++;
  else violation("a helper in %s ended otherwise than by its interrupt", state_names[s.state]);
}

void joinee_body(value, uintptr_t arg) {
  round_state& s = state_of(arg);
  while (!s.release.load()) kest::thread::sleep(0.001);
}

// A helper of this domain is never seen running by its worker, which holds
// the runtime as it looks: running and deferring helpers say so themselves.
bool stands_in(value th, const round_state& s) {
  if (s.state >= RUNNING) return s.in_scope.load();
  const kest::thread::thread_status st = kest::thread::status(th);
  const target_state state = s.state;
  return st.state == kest::thread::run_state::blocked && st.blocked_in != nullptr &&
         std::string(st.blocked_in) == wait_labels[state];
}

// Timed waits that run out: each leaves its mutex as it found it.
void timed_waits_run_out(value m, value cond, value th) {
  kest_local_roots roots(m, cond, th);
  if (kest::thread::join_for(th, 0.001) && kest::thread::alive(th)) violation("join_for said an alive thread ended");
  kest::mutex::lock(m);
  if (kest::condition::wait_for(cond, m, 0.001)) {
    // A wake-up nobody sent: allowed (spurious), but the mutex must be held.
  }
  if (kest::mutex::try_lock(m)) violation("a timed-out condition wait did not take its mutex back");
  kest::mutex::unlock(m);
  count(OP_TIMED_WAIT, 2);
}

}  // namespace

void interrupt_round(rng& r) {
  auto s = std::make_unique<round_state>();
  s->state = (target_state)r.below(STATES);
  const uintptr_t arg = reinterpret_cast<uintptr_t>(s.get());
  value objects = kest_unit, th = kest_unit, joinee = kest_unit, m = kest_unit;
  kest_local_roots roots(objects, th, joinee, m);
  objects = kest_alloc(3, 0);
  m = kest::mutex::create();
  kest_modify(&kest_field(objects, 0), m);
  kest_modify(&kest_field(objects, 1), kest::condition::create());
  g_blocks += 2;
  if (s->state == IN_JOIN) {
    joinee = start_helper(kest_unit, joinee_body, arg);
    if (joinee == kest_unit) return;
    kest_modify(&kest_field(objects, 2), joinee);
  }
  if (s->state == IN_LOCK) kest::mutex::lock(m);
  th = start_helper(objects, helper, arg);
  if (th == kest_unit) {
    if (s->state == IN_LOCK) kest::mutex::unlock(m);
    s->release = true;
    if (joinee != kest_unit) kest::thread::join(joinee);
    return;
  }
  if (s->state == ENDED) {
    kest::thread::join(th);
    if (kest::thread::interrupt(th)) violation("an ended thread took an interrupt");
  } else {
    const bool deadline_ok = [&] {
      for (int i = 0; i < 20000; i++) {
        if (stands_in(th, *s)) return true;
        kest::thread::sleep(0.0005);
      }
      return false;
    }();
    if (!deadline_ok) violation("a helper never stood in %s", state_names[s->state]);
    if (!kest::thread::interrupt(th)) violation("an interrupt of a live thread was dropped");
    count(OP_INTERRUPT);
    s->sent = true;
    kest::thread::join(th);
    if (s->state == IN_LOCK) {
      // The helper raised without taking the lock: it is still this thread's.
      if (kest::mutex::try_lock(m)) violation("an interrupted lock left its mutex to nobody");
      kest::mutex::unlock(m);
    }
    if (s->raised.load() != 1) violation("a helper in %s saw %d interrupts, not 1", state_names[s->state], s->raised.load());
    if (s->early.load() != 0) violation("an interrupt was raised inside its defer scope");
    if (!s->still_held.load()) violation("an interrupted condition wait did not hold its mutex again");
    g_raised += (uint64_t)s->raised.load();
  }
  if (s->state == IN_JOIN) {
    s->release = true;
    if (!kest::thread::join_for(joinee, 60)) violation("a thread whose joiner was interrupted was not joinable");
  }
  if (r.chance(50)) timed_waits_run_out(m, kest_field(objects, 1), th);
  if (r.chance(30)) {
    kest::thread::sleep(0.0001 * (double)r.below(10));
    count(OP_SLEEP);
  }
}

uint64_t interrupt_blocks_made() { return g_blocks.load(); }

void check_interrupts() {
  kest_thread_interrupt_counts c{};
  kest_thread_get_interrupt_counts(&c);
  // Every one queued was raised once or dropped with its thread; none was
  // raised that the rounds did not catch.
  if (c.queued != c.delivered + c.dropped_exit)
    violation("interrupts: %llu queued, %llu raised and %llu dropped at their thread's end",
              (unsigned long long)c.queued, (unsigned long long)c.delivered, (unsigned long long)c.dropped_exit);
  if (c.delivered != g_raised.load())
    violation("interrupts: %llu raised, %llu caught by the rounds", (unsigned long long)c.delivered,
              (unsigned long long)g_raised.load());
  if (c.dropped_full != 0) violation("interrupts: %llu dropped on a full queue", (unsigned long long)c.dropped_full);
}

}  // namespace stress
