// Mutexes and condition variables of the module: exclusion under preemption,
// hand-off between threads, waits that give the runtime up, and misuse.
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include "module_fixture.h"

namespace {

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// CPU-bound work with safepoints, so that the tick can switch threads here.
void spin_polling(uint64_t ns) {
  uint64_t end = now_ns() + ns;
  while (now_ns() < end) kest_poll();
}

// ---- exclusion under preemption ------------------------------------------

constexpr int contenders = 3;
constexpr int rounds = 4;
constexpr uint64_t generous_ns = 20'000'000'000;  // a deadline for loaded machines
value shared_mutex = kest_unit;
// Guarded by shared_mutex:
long counter = 0;
int preempted_inside = 0;  // critical sections during which another thread ran

// Each critical section reads the counter, then keeps running (polling) until
// the tick has handed the runtime to another thread, and only then writes the
// counter back: a mutex that let anyone in meanwhile would lose updates.
value increment_across_preemption(value, value) {
  for (int r = 0; r < rounds; ++r) {
    spin_polling(1'000'000);
    kest::mutex::lock(shared_mutex);
    long seen = counter;
    uint64_t switches = kest_switch_count(0);
    uint64_t deadline = now_ns() + generous_ns;
    while (kest_switch_count(0) == switches && now_ns() < deadline) kest_poll();
    if (kest_switch_count(0) != switches) ++preempted_inside;
    counter = seen + 1;
    kest::mutex::unlock(shared_mutex);
  }
  return kest_unit;
}

// Contenders queue on the mutex, not for the runtime; this thread never takes
// the mutex, so whenever it is not running it waits for the runtime, and a
// tick during a critical section has a thread to hand the runtime to.
std::atomic<bool> bystander_stop{false};

value spin_beside(value, value) {
  while (!bystander_stop.load(std::memory_order_relaxed)) spin_polling(1'000'000);
  return kest_unit;
}

TEST_F(ThreadModule, MutexExcludesAcrossPreemption) {
  kest_register_global_root(&shared_mutex);
  shared_mutex = kest::mutex::create();
  value threads = kest_alloc(contenders, 0);
  value bystander = kest_unit;
  kest_local_roots roots(threads, bystander);
  bystander = kest::thread::create(closure_of(spin_beside));
  for (int i = 0; i < contenders; ++i)
    kest_modify(&kest_field(threads, i), kest::thread::create(closure_of(increment_across_preemption)));
  for (int i = 0; i < contenders; ++i) kest::thread::join(kest_field(threads, i));
  bystander_stop = true;
  kest::thread::join(bystander);

  EXPECT_EQ(preempted_inside, contenders * rounds) << "the tick did not switch threads in time";
  EXPECT_EQ(counter, contenders * rounds);
  kest_remove_global_root(&shared_mutex);
}

// ---- producer/consumer hand-off ------------------------------------------

constexpr int items = 2000;
value slot_mutex = kest_unit, slot_filled = kest_unit, slot_emptied = kest_unit;
// Guarded by slot_mutex: a one-item slot.
int slot_item = 0;
bool slot_full = false;
std::vector<int> consumed;

value produce(value, value) {
  for (int i = 1; i <= items; ++i) {
    kest::mutex::lock(slot_mutex);
    while (slot_full) kest::condition::wait(slot_emptied, slot_mutex);
    slot_item = i;
    slot_full = true;
    kest::condition::signal(slot_filled);
    kest::mutex::unlock(slot_mutex);
    kest_poll();
  }
  return kest_unit;
}

value consume(value, value) {
  while (consumed.size() < (size_t)items) {
    kest::mutex::lock(slot_mutex);
    while (!slot_full) kest::condition::wait(slot_filled, slot_mutex);
    consumed.push_back(slot_item);
    slot_full = false;
    kest::condition::signal(slot_emptied);
    kest::mutex::unlock(slot_mutex);
  }
  return kest_unit;
}

TEST_F(ThreadModule, ConditionHandsEveryItemOverInOrder) {
  for (value* root : {&slot_mutex, &slot_filled, &slot_emptied}) kest_register_global_root(root);
  slot_mutex = kest::mutex::create();
  slot_filled = kest::condition::create();
  slot_emptied = kest::condition::create();
  std::vector<int> expected;
  for (int i = 1; i <= items; ++i) expected.push_back(i);

  const struct {
    const char* name;
    std::function<void()> run;  // runs a producer and a consumer to the end
  } cases[] = {
      {"two threads of one domain",
       [] {
         value consumer = kest::thread::create(closure_of(consume));
         value producer = kest_unit;
         kest_local_roots roots(consumer, producer);
         producer = kest::thread::create(closure_of(produce));
         kest::thread::join(producer);
         kest::thread::join(consumer);
       }},
      {"a producer in another domain",
       [] {
         value domain = kest_domain_spawn(closure_of(produce));
         kest_local_roots roots(domain);
         consume(kest_unit, kest_unit);
         kest_domain_join(domain);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    consumed.clear();
    c.run();
    EXPECT_EQ(consumed, expected);
    EXPECT_FALSE(slot_full);
  }
  for (value* root : {&slot_mutex, &slot_filled, &slot_emptied}) kest_remove_global_root(root);
}

// ---- a wait gives both the runtime and the mutex up ----------------------

value wait_mutex = kest_unit, wait_cond = kest_unit;
bool go = false;  // guarded by wait_mutex
std::vector<std::string> events;  // appended by whoever holds the runtime

value wait_for_go(value, value) {
  kest::mutex::lock(wait_mutex);
  events.push_back("waiter waits");
  while (!go) kest::condition::wait(wait_cond, wait_mutex);
  events.push_back("waiter woke");
  kest::mutex::unlock(wait_mutex);
  return kest_unit;
}

TEST_F(ThreadModule, WaitingGivesTheRuntimeAndTheMutexUp) {
  kest_register_global_root(&wait_mutex);
  kest_register_global_root(&wait_cond);
  wait_mutex = kest::mutex::create();
  wait_cond = kest::condition::create();
  value waiter = kest::thread::create(closure_of(wait_for_go));
  kest_local_roots roots(waiter);
  // Only the waiter's wait can give the runtime back to this thread once it
  // has run; a wait that kept the runtime would hang here.
  uint64_t deadline = now_ns() + generous_ns;
  while (events.empty() && now_ns() < deadline) kest::thread::yield();
  ASSERT_EQ(events, std::vector<std::string>{"waiter waits"});
  events.push_back("main runs");
  // The waiter gives the runtime up a moment before its wait lets the mutex
  // go, so the mutex may still be busy for a short while.
  bool locked = false;
  while (!(locked = kest::mutex::try_lock(wait_mutex)) && now_ns() < deadline) kest::thread::yield();
  ASSERT_TRUE(locked) << "the waiter still holds the mutex";
  go = true;
  kest::condition::signal(wait_cond);
  kest::mutex::unlock(wait_mutex);
  kest::thread::join(waiter);
  EXPECT_EQ(events, (std::vector<std::string>{"waiter waits", "main runs", "waiter woke"}));
  kest_remove_global_root(&wait_mutex);
  kest_remove_global_root(&wait_cond);
}

// ---- misuse is reported, never undefined ---------------------------------

value foreign_mutex = kest_unit;
std::string foreign_unlock_error;

value unlock_foreign(value, value) {
  foreign_unlock_error = raised_by([] { kest::mutex::unlock(foreign_mutex); });
  return kest_unit;
}

TEST_F(ThreadModule, AnUncaughtRaiseNamesItsSiteRelativeToTheSourceTree) {
  // No handler on this thread: the raise in the module is fatal, and its
  // message names where it was raised.
  EXPECT_DEATH(kest::mutex::lock(kest::condition::create()),
               "uncaught exception InvalidArgument\\(\"Mutex.lock\"\\) \\(raised at module/mutex\\.cpp:[0-9]+ with no handler");
}

TEST_F(ThreadModule, MisuseRaisesNamingTheOperation) {
  value m = kest::mutex::create();
  value c = kest_unit;
  kest_local_roots roots(m, c);
  c = kest::condition::create();
  kest_register_global_root(&foreign_mutex);

  const struct {
    const char* name;
    std::function<std::string()> misuse;
    std::string raised_prefix;
  } cases[] = {
      {"relock by the owner",
       [&] {
         kest::mutex::lock(m);
         std::string e = raised_by([&] { kest::mutex::lock(m); });
         kest::mutex::unlock(m);
         return e;
       },
       "SystemError(\"Mutex.lock: "},
      {"unlock of a free mutex", [&] { return raised_by([&] { kest::mutex::unlock(m); }); },
       "SystemError(\"Mutex.unlock: "},
      {"unlock by another thread",
       [&] {
         foreign_mutex = m;
         kest::mutex::lock(m);
         kest::thread::join(kest::thread::create(closure_of(unlock_foreign)));
         kest::mutex::unlock(m);  // still the owner's
         return foreign_unlock_error;
       },
       "SystemError(\"Mutex.unlock: "},
      {"wait without the mutex", [&] { return raised_by([&] { kest::condition::wait(c, m); }); },
       "SystemError(\"Condition.wait: "},
      {"a condition as a mutex", [&] { return raised_by([&] { kest::mutex::lock(c); }); },
       "InvalidArgument(\"Mutex.lock"},
      {"arguments swapped", [&] { return raised_by([&] { kest::condition::wait(m, c); }); },
       "InvalidArgument(\"Condition.wait"},
      {"an integer as a mutex",
       [&] { return raised_by([] { kest::mutex::unlock(kest_value_of_int(3)); }); },
       "InvalidArgument(\"Mutex.unlock"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string raised = k.misuse();
    EXPECT_EQ(raised.rfind(k.raised_prefix, 0), 0u) << "raised: " << raised;
  }
  // The mutex is usable afterwards and try_lock tells held from free.
  EXPECT_TRUE(kest::mutex::try_lock(m));
  EXPECT_FALSE(kest::mutex::try_lock(m));
  kest::mutex::unlock(m);
  kest_remove_global_root(&foreign_mutex);
}

// ---- a fork child's mutexes and condition variables ----------------------

value fork_mutexes[3] = {kest_unit, kest_unit, kest_unit};  // waited on, held by a thread, held by main
value fork_cond = kest_unit;
bool fork_release = false;  // guarded by fork_mutexes[0]
bool cond_waiting = false;  // guarded by fork_mutexes[0]
std::atomic<bool> holding{false}, let_go{false};

value wait_on_fork_cond(value, value) {
  kest::mutex::lock(fork_mutexes[0]);
  cond_waiting = true;
  while (!fork_release) kest::condition::wait(fork_cond, fork_mutexes[0]);
  kest::mutex::unlock(fork_mutexes[0]);
  return kest_unit;
}

value hold_a_mutex(value, value) {
  kest::mutex::lock(fork_mutexes[1]);
  holding = true;
  while (!let_go.load()) {
    kest_blocking_section section;
    usleep(1000);
  }
  kest::mutex::unlock(fork_mutexes[1]);
  return kest_unit;
}

// Bits of the child's exit status: each names a check that failed.
enum ForkChildCheck { STILL_HELD_BY_MAIN = 1, LOCK_GONE_HOLDER = 2, NOTHING_FINALIZED = 4 };

int fork_child_checks() {
  int failed = 0;
  // Held by this thread at the fork: still its own.
  if (kest::mutex::try_lock(fork_mutexes[2])) failed |= STILL_HELD_BY_MAIN;
  kest::mutex::unlock(fork_mutexes[2]);
  if (!kest::mutex::try_lock(fork_mutexes[2])) failed |= STILL_HELD_BY_MAIN;
  kest::mutex::unlock(fork_mutexes[2]);
  // Held by a thread that is gone: free in the child.
  if (!kest::mutex::try_lock(fork_mutexes[1])) failed |= LOCK_GONE_HOLDER;
  else kest::mutex::unlock(fork_mutexes[1]);
  kest::mutex::lock(fork_mutexes[1]);
  kest::mutex::unlock(fork_mutexes[1]);
  // Waited on by a thread that is gone.
  kest::mutex::lock(fork_mutexes[0]);
  kest::condition::broadcast(fork_cond);
  kest::condition::signal(fork_cond);
  kest::mutex::unlock(fork_mutexes[0]);
  // Dropped: finalizing the condition destroys a condition variable that a
  // thread of the parent waited on, and the mutexes one that was held.
  for (value& m : fork_mutexes) m = kest_unit;
  fork_cond = kest_unit;
  const uint64_t finalized = kest_gc_stats().customs_finalized;
  kest_collect();
  if (kest_gc_stats().customs_finalized < finalized + 4) failed |= NOTHING_FINALIZED;
  return failed;
}

TEST_F(ThreadModule, ForkChildUsesAndDropsMutexesAndConditionsOfGoneThreads) {
  for (value& m : fork_mutexes) {
    kest_register_global_root(&m);
    m = kest::mutex::create();
  }
  kest_register_global_root(&fork_cond);
  fork_cond = kest::condition::create();
  value waiter = kest::thread::create(closure_of(wait_on_fork_cond));
  value holder = kest_unit;
  kest_local_roots roots(waiter, holder);
  holder = kest::thread::create(closure_of(hold_a_mutex));
  // The waiter lets the mutex go only inside its wait, so taking it after it
  // said it waits means it waits on the condition now.
  for (bool waits = false; !waits;) {
    kest::thread::yield();
    kest::mutex::lock(fork_mutexes[0]);
    waits = cond_waiting;
    kest::mutex::unlock(fork_mutexes[0]);
  }
  while (!holding.load()) kest::thread::yield();
  kest::mutex::lock(fork_mutexes[2]);

  pid_t pid = kest_fork();
  if (pid == 0) {
    waiter = kest_unit;
    holder = kest_unit;
    _exit(fork_child_checks());
  }
  ASSERT_GT(pid, 0);
  int status = wait_for_child(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed child checks (bits): " << WEXITSTATUS(status);

  // The parent's threads and objects go on as before.
  kest::mutex::unlock(fork_mutexes[2]);
  let_go = true;
  kest::mutex::lock(fork_mutexes[0]);
  fork_release = true;
  kest::condition::broadcast(fork_cond);
  kest::mutex::unlock(fork_mutexes[0]);
  kest::thread::join(waiter);
  kest::thread::join(holder);
  for (value& m : fork_mutexes) kest_remove_global_root(&m);
  kest_remove_global_root(&fork_cond);
}

}  // namespace
