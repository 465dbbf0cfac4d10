// Mutexes and condition variables of the module: exclusion under preemption,
// hand-off between threads, waits that give the runtime up, recursive
// mutexes, owners that end holding a mutex, and misuse.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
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
               "uncaught exception InvalidArgument\\(\"Mutex.lock: not a mutex\"\\) \\(raised at "
               "module/kit_blocks\\.cpp:[0-9]+ with no handler");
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
    std::string raised;
  } cases[] = {
      {"relock by the owner",
       [&] {
         kest::mutex::lock(m);
         std::string e = raised_by([&] { kest::mutex::lock(m); });
         kest::mutex::unlock(m);
         return e;
       },
       "SystemError(\"Mutex.lock: the calling thread holds the mutex already (it is not recursive)\")"},
      {"unlock of a free mutex", [&] { return raised_by([&] { kest::mutex::unlock(m); }); },
       "SystemError(\"Mutex.unlock: the mutex is not locked\")"},
      {"unlock by another thread",
       [&] {
         foreign_mutex = m;
         kest::mutex::lock(m);
         kest::thread::join(kest::thread::create(closure_of(unlock_foreign)));
         kest::mutex::unlock(m);  // still the owner's
         return foreign_unlock_error;
       },
       "SystemError(\"Mutex.unlock: the mutex is held by another thread\")"},
      {"wait without the mutex", [&] { return raised_by([&] { kest::condition::wait(c, m); }); },
       "SystemError(\"Condition.wait: the calling thread does not hold the mutex\")"},
      {"a condition as a mutex", [&] { return raised_by([&] { kest::mutex::lock(c); }); },
       "InvalidArgument(\"Mutex.lock: not a mutex\")"},
      {"arguments swapped", [&] { return raised_by([&] { kest::condition::wait(m, c); }); },
       "InvalidArgument(\"Condition.wait: not a condition variable\")"},
      {"an integer as a mutex",
       [&] { return raised_by([] { kest::mutex::unlock(kest_value_of_int(3)); }); },
       "InvalidArgument(\"Mutex.unlock: not a mutex\")"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.misuse(), k.raised);
  }
  // The mutex is usable afterwards and try_lock tells held from free.
  EXPECT_TRUE(kest::mutex::try_lock(m));
  EXPECT_FALSE(kest::mutex::try_lock(m));
  kest::mutex::unlock(m);
  kest_remove_global_root(&foreign_mutex);
}

// ---- recursive mutexes ------------------------------------------------------

value level_mutex = kest_unit, level_cond = kest_unit;
bool level_go = false;  // guarded by level_mutex

// From another thread: whether it could take the mutex now (it lets it go again).
bool free_for_another(value m) {
  static value tried;
  tried = m;
  static bool took;
  took = false;
  value t = kest::thread::spawn([] {
    took = kest::mutex::try_lock(tried);
    if (took) kest::mutex::unlock(tried);
  });
  kest_local_roots roots(t);
  kest::thread::join(t);
  return took;
}

value lock_and_signal(value, value) {
  kest::mutex::lock(level_mutex);  // free only while the waiter gave every level up
  level_go = true;
  kest::condition::signal(level_cond);
  kest::mutex::unlock(level_mutex);
  return kest_unit;
}

TEST_F(ThreadModule, ARecursiveMutexCountsItsHoldersLevelsAndAConditionWaitGivesThemAllUp) {
  kest_register_global_root(&level_mutex);
  kest_register_global_root(&level_cond);
  level_mutex = kest::mutex::create_recursive();
  level_cond = kest::condition::create();
  value m = level_mutex;
  EXPECT_FALSE(kest::mutex::locked(m));
  EXPECT_FALSE(kest::mutex::owned(m));
  kest::mutex::lock(m);
  EXPECT_TRUE(kest::mutex::try_lock(m)) << "the holder takes a further level at once";
  EXPECT_TRUE(kest::mutex::lock_for(m, 0));
  EXPECT_TRUE(kest::mutex::locked(m));
  EXPECT_TRUE(kest::mutex::owned(m));
  for (int levels = 3; levels > 0; levels--) {
    EXPECT_FALSE(free_for_another(m)) << levels << " levels held";
    kest::mutex::unlock(m);
  }
  EXPECT_FALSE(kest::mutex::locked(m));
  EXPECT_TRUE(free_for_another(m)) << "free once unlocked as often as locked";
  EXPECT_EQ(raised_by([&] { kest::mutex::unlock(m); }), "SystemError(\"Mutex.unlock: the mutex is not locked\")");

  // Two levels held across a condition wait: another thread takes the mutex
  // meanwhile, and both levels come back.
  kest::mutex::lock(m);
  kest::mutex::lock(m);
  value t = kest::thread::create(closure_of(lock_and_signal));
  kest_local_roots roots(t);
  while (!level_go) kest::condition::wait(level_cond, m);
  kest::thread::join(t);
  kest::mutex::unlock(m);
  EXPECT_TRUE(kest::mutex::owned(m)) << "the second level came back";
  kest::mutex::unlock(m);
  EXPECT_FALSE(kest::mutex::locked(m));

  // A plain mutex stays plain: its holder's try_lock says no, its lock raises.
  value plain = kest::mutex::create();
  kest_local_roots plain_root(plain);
  kest::mutex::lock(plain);
  EXPECT_FALSE(kest::mutex::try_lock(plain));
  EXPECT_TRUE(kest::mutex::owned(plain));
  EXPECT_TRUE(kest::mutex::locked(plain));
  kest::mutex::unlock(plain);
  kest_remove_global_root(&level_cond);
  kest_remove_global_root(&level_mutex);
}

// ---- owners that end holding a mutex -----------------------------------------

value ending_owner_mutex = kest_unit;
std::atomic<bool> owner_holds{false};

value lock_and_return(value, value) {
  kest::mutex::lock(ending_owner_mutex);
  return kest_unit;
}
value lock_and_raise(value, value) {
  kest::mutex::lock(ending_owner_mutex);
  kest_failwith("the owner's own failure");
}
value lock_until_interrupted(value, value) {
  kest::mutex::lock(ending_owner_mutex);
  owner_holds = true;
  for (;;) kest_poll();
}
value lock_three_levels(value, value) {
  for (int i = 0; i < 3; i++) kest::mutex::lock(ending_owner_mutex);
  return kest_unit;
}

const char* const owner_ended =
    "Mutex.OwnerEnded(\"Mutex.lock: the mutex's owner ended without unlocking it (the state it guards may be "
    "inconsistent)\")";

// The robust-mutex rule: the first lock after the owner ended raises, once,
// the mutex free; every way a thread ends counts.
TEST_F(ThreadModule, AMutexWhoseOwnerEndedRaisesAtTheNextLockOnceAndIsFreeAfter) {
  kest_register_global_root(&ending_owner_mutex);
  const struct {
    const char* name;
    bool recursive;
    std::function<void()> end_holding;  // some thread takes the mutex and ends holding it
  } ways[] = {
      {"its closure returns", false, [] { kest::thread::join(kest::thread::create(closure_of(lock_and_return))); }},
      {"its closure raises", false, [] { kest::thread::join(kest::thread::create(closure_of(lock_and_raise))); }},
      {"it is interrupted", false,
       [] {
         owner_holds = false;
         value t = kest::thread::create(closure_of(lock_until_interrupted));
         kest_local_roots roots(t);
         ASSERT_TRUE(eventually([] { return owner_holds.load(); }));
         kest::thread::interrupt(t);
         kest::thread::join(t);
       }},
      {"it unregisters", false,
       [] {
         std::thread native([] {
           kest_c_thread_register();
           kest_leave_blocking_section();
           kest::mutex::lock(ending_owner_mutex);
           kest_enter_blocking_section();
           kest_c_thread_unregister();
         });
         kest_blocking_section outside;
         native.join();
       }},
      {"its domain stops", false, [] { kest_domain_join(kest_domain_spawn(closure_of(lock_and_return))); }},
      {"a recursive mutex, three levels held", true,
       [] { kest::thread::join(kest::thread::create(closure_of(lock_three_levels))); }},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    ending_owner_mutex = w.recursive ? kest::mutex::create_recursive() : kest::mutex::create();
    w.end_holding();
    EXPECT_FALSE(kest::mutex::locked(ending_owner_mutex)) << "let go as the owner ended";
    EXPECT_EQ(raised_by([] { kest::mutex::lock(ending_owner_mutex); }), owner_ended);
    EXPECT_FALSE(kest::mutex::owned(ending_owner_mutex)) << "the lock that raised did not take it";
    EXPECT_EQ(raised_by([] {
                kest::mutex::lock(ending_owner_mutex);
                kest::mutex::unlock(ending_owner_mutex);
              }),
              "")
        << "told once, then free";
  }
  kest_remove_global_root(&ending_owner_mutex);
}

// Mutexes made without pause in a second domain while owners end in the
// first: an ending owner reads every live mutex's owner word, a new one's
// too, which is whole before the mutex can be found.
std::atomic<bool> stop_making{false};

value make_mutexes_until_told(value, value) {
  while (!stop_making.load()) {
    for (int i = 0; i < 50; i++) kest::mutex::create();
    kest_poll();
  }
  return kest_unit;
}

TEST_F(ThreadModule, OwnersEndWhileAnotherDomainMakesMutexes) {
  kest_register_global_root(&ending_owner_mutex);
  stop_making = false;
  value maker = kest_domain_spawn(closure_of(make_mutexes_until_told));
  kest_local_roots roots(maker);
  for (int round = 0; round < 200; round++) {
    ending_owner_mutex = kest::mutex::create();
    kest::thread::join(kest::thread::create(closure_of(lock_and_return)));
    ASSERT_EQ(raised_by([] { kest::mutex::lock(ending_owner_mutex); }), owner_ended) << "round " << round;
  }
  stop_making = true;
  kest_domain_join(maker);
  kest_remove_global_root(&ending_owner_mutex);
}

value ending_owner_cond = kest_unit;
std::string waiter_saw;
std::atomic<bool> let_owner_end{false};

value hold_until_told(value, value) {
  kest::mutex::lock(ending_owner_mutex);
  owner_holds = true;
  while (!let_owner_end.load()) kest::thread::sleep(0.001);
  return kest_unit;
}
value wait_for_the_lock(value, value) {
  waiter_saw = raised_by([] { kest::mutex::lock(ending_owner_mutex); });
  return kest_unit;
}
value take_signal_and_end(value, value) {
  kest::mutex::lock(ending_owner_mutex);
  kest::condition::signal(ending_owner_cond);
  return kest_unit;  // ends holding it
}
value condition_wait_then_unlock(value, value) {
  kest::mutex::lock(ending_owner_mutex);
  waiter_saw = raised_by([] { kest::condition::wait(ending_owner_cond, ending_owner_mutex); });
  if (!kest::mutex::owned(ending_owner_mutex)) waiter_saw += " (and the mutex was not held again)";
  kest::mutex::unlock(ending_owner_mutex);
  return kest_unit;
}

// A thread waiting for the mutex as its owner ends is the one told; a
// condition waiter is told once it holds the mutex again.
TEST_F(ThreadModule, AWaiterOfAMutexWhoseOwnerEndsIsToldAndAConditionWaitHoldsItAgain) {
  kest_register_global_root(&ending_owner_mutex);
  kest_register_global_root(&ending_owner_cond);
  ending_owner_mutex = kest::mutex::create();
  ending_owner_cond = kest::condition::create();
  owner_holds = false;
  let_owner_end = false;
  value owner = kest::thread::create(closure_of(hold_until_told)), waiter = kest_unit;
  kest_local_roots roots(owner, waiter);
  ASSERT_TRUE(eventually([] { return owner_holds.load(); }));
  waiter = kest::thread::create(closure_of(wait_for_the_lock));
  ASSERT_TRUE(eventually([&] {
    const char* in = kest::thread::status(waiter).blocked_in;
    return in != nullptr && std::string(in) == "Mutex.lock";
  }));
  let_owner_end = true;
  kest::thread::join(owner);
  kest::thread::join(waiter);
  EXPECT_EQ(waiter_saw, owner_ended);
  EXPECT_TRUE(kest::mutex::try_lock(ending_owner_mutex)) << "free after the one who was told";

  value signaller = kest::thread::create(closure_of(take_signal_and_end));
  kest_local_roots signaller_root(signaller);
  EXPECT_EQ(raised_by([] { kest::condition::wait(ending_owner_cond, ending_owner_mutex); }),
            "Mutex.OwnerEnded(\"Condition.wait: the mutex's owner ended without unlocking it (the state it guards "
            "may be inconsistent)\")");
  EXPECT_TRUE(kest::mutex::owned(ending_owner_mutex)) << "the wait holds its mutex again";
  kest::mutex::unlock(ending_owner_mutex);
  kest::thread::join(signaller);

  // An interrupt ends such a wait: it raises the interrupt, and the news
  // stays in the mutex for the next lock after the waiter lets it go.
  waiter = kest::thread::create(closure_of(condition_wait_then_unlock));
  ASSERT_TRUE(eventually([&] {
    const char* in = kest::thread::status(waiter).blocked_in;
    return in != nullptr && std::string(in) == "Condition.wait";
  }));
  kest::thread::join(kest::thread::create(closure_of(lock_and_return)));
  kest::thread::interrupt(waiter);
  kest::thread::join(waiter);
  EXPECT_EQ(waiter_saw, "Thread.Interrupted");
  EXPECT_EQ(raised_by([] { kest::mutex::lock(ending_owner_mutex); }), owner_ended) << "nobody was told";
  EXPECT_TRUE(kest::mutex::try_lock(ending_owner_mutex)) << "told once, then free";
  kest::mutex::unlock(ending_owner_mutex);
  kest_remove_global_root(&ending_owner_cond);
  kest_remove_global_root(&ending_owner_mutex);
}

// ---- a wait as the program's first thread operation -------------------------

value first_wait_mutex = kest_unit;
std::atomic<int> other_domain_holds{0};  // 1 once it holds the mutex, 2 once told to let go

value hold_until_let_go(value, value) {
  kest::mutex::lock(first_wait_mutex);  // uncontended: needs no thread library
  other_domain_holds = 1;
  while (other_domain_holds.load() != 2) kest_poll();
  kest::mutex::unlock(first_wait_mutex);
  return kest_unit;
}

// Mutexes and condition variables are made and taken without the thread
// library; their waits are its waits, and initialize it first: the wait
// goes on, or, with several domains running, raises as the initialization
// does (never a fatal error), the state as it was.
TEST(ThreadModuleFirstOperation, AWaitInitializesTheLibraryOrRaisesAsItsInitializationDoes) {
  kest_runtime_params params = kest_default_params();
  kest_runtime_init(&params);
  kest_register_global_root(&first_wait_mutex);
  first_wait_mutex = kest::mutex::create();

  // Two domains run: a lock that must wait cannot initialize.
  value other = kest_domain_spawn(closure_of(hold_until_let_go)), c = kest_unit;
  kest_local_roots roots(other, c);
  while (other_domain_holds.load() != 1) kest_poll();
  EXPECT_EQ(raised_by([] { kest::mutex::lock_for(first_wait_mutex, 0.01); }),
            "Failure(\"kest_thread_initialize: cannot initialize Thread while several domains are running.\")");
  EXPECT_FALSE(kest::mutex::owned(first_wait_mutex));
  other_domain_holds = 2;
  kest_domain_join(other);

  // One domain: a condition wait initializes the library and waits.
  c = kest::condition::create();
  kest::mutex::lock(first_wait_mutex);
  EXPECT_FALSE(kest::condition::wait_for(c, first_wait_mutex, 0.01));
  EXPECT_TRUE(kest::mutex::owned(first_wait_mutex));
  kest::mutex::unlock(first_wait_mutex);
  kest_remove_global_root(&first_wait_mutex);
}

// ---- a fork child's mutexes and condition variables ----------------------

// Waited on, held by a thread, held by main, recursive and held twice by main.
value fork_mutexes[4] = {kest_unit, kest_unit, kest_unit, kest_unit};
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
enum ForkChildCheck { STILL_HELD_BY_MAIN = 1, LOCK_GONE_HOLDER = 2, NOTHING_FINALIZED = 4, LEVELS_LOST = 8 };

int fork_child_checks() {
  int failed = 0;
  // Held by this thread at the fork: still its own.
  if (kest::mutex::try_lock(fork_mutexes[2])) failed |= STILL_HELD_BY_MAIN;
  kest::mutex::unlock(fork_mutexes[2]);
  if (!kest::mutex::try_lock(fork_mutexes[2])) failed |= STILL_HELD_BY_MAIN;
  kest::mutex::unlock(fork_mutexes[2]);
  // Held twice by this thread: both levels are still its own.
  kest::mutex::unlock(fork_mutexes[3]);
  if (!kest::mutex::owned(fork_mutexes[3])) failed |= LEVELS_LOST;
  kest::mutex::unlock(fork_mutexes[3]);
  if (kest::mutex::locked(fork_mutexes[3])) failed |= LEVELS_LOST;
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
  if (kest_gc_stats().customs_finalized < finalized + 5) failed |= NOTHING_FINALIZED;
  return failed;
}

TEST_F(ThreadModule, ForkChildUsesAndDropsMutexesAndConditionsOfGoneThreads) {
  for (value& m : fork_mutexes) {
    kest_register_global_root(&m);
    m = &m == &fork_mutexes[3] ? kest::mutex::create_recursive() : kest::mutex::create();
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
  kest::mutex::lock(fork_mutexes[3]);
  kest::mutex::lock(fork_mutexes[3]);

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
  kest::mutex::unlock(fork_mutexes[3]);
  kest::mutex::unlock(fork_mutexes[3]);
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
