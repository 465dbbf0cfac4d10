// Failure paths of POSIX calls and the bt-thread messages, through link-time
// wrapping (wrapped_calls.h).
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <sys/prctl.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "thread_test_support.h"
#include "wrapped_calls.h"

namespace {

using kt::ThreadsTest;
using namespace wrapped;

TEST(Initialize, FailedKeyCreationIsFatal) {
  kest_runtime_init(nullptr);
  EXPECT_DEATH(
      {
        key_create.arm(1, EAGAIN);
        kest_thread_initialize(kest_unit);
      },
      "kest_thread_initialize: failed to create the thread-specific key");
}

TEST_F(ThreadsTest, EventCreationFailingAtEachStepRaisesAndConsumesNoNumber) {
  struct Case {
    const char* step;
    std::function<void()> arm;
    const char* expected;
  };
  const Case cases[] = {
      {"allocation", [] { kest_fault_inject(KEST_FAULT_STAT_ALLOC, 1); },
       "SystemError(\"Thread.create: Cannot allocate memory\")"},
      {"mutex", [] { mutex_init.arm(1, EAGAIN); },
       "SystemError(\"Thread.create: Resource temporarily unavailable\")"},
      {"condition variable", [] { cond_init.arm(1, EBUSY); },
       "SystemError(\"Thread.create: Device or resource busy\")"},
  };
  for (const Case& c : cases) {
    kest_collect();
    const intptr_t live = kest_stat_live_count();
    const uintptr_t next_id = thread_next_id.load();
    c.arm();
    std::string err = kt::protect([] { kest_thread_new_descriptor(kest_unit); });
    kest_fault_clear();
    EXPECT_EQ(err, c.expected) << c.step;
    EXPECT_EQ(thread_next_id.load(), next_id) << c.step;
    EXPECT_EQ(kest_stat_live_count(), live) << c.step;
  }
  value d = kest_thread_new_descriptor(kest_unit);  // and then it works
  EXPECT_EQ(kt::thread_number(d), 1);
}

value return_unit(value, value) { return kest_unit; }

TEST_F(ThreadsTest, MasterLockCreationFailureInDomainSetUpRaisesWithItsContext) {
  value handle = kest_unit;
  kest_local_roots roots(handle);
  struct Case {
    wrapped::call* call;
    int error;
    const char* expected;
  };
  const Case cases[] = {
      {&mutex_init, EAGAIN, "SystemError(\"kest_thread_domain_initialize_hook: Resource temporarily unavailable\")"},
      {&cond_init, ENOMEM, "SystemError(\"kest_thread_domain_initialize_hook: Cannot allocate memory\")"},
  };
  for (const Case& c : cases) {
    c.call->arm(1, c.error);
    handle = kest_domain_spawn(kest_alloc_closure(return_unit, kest_unit));
    EXPECT_EQ(kt::protect([&] { kest_domain_join(handle); }), c.expected);
    EXPECT_FALSE(thread_table[1].thread_lock.init);
  }
  // The slot works afterwards; the first set-up makes the lock and the
  // status event (its own mutex and its interrupt cell's), a reuse of the
  // slot only the event.
  for (int expected_inits : {3, 2}) {
    const int before = mutex_init.calls.load();
    handle = kest_domain_spawn(kest_alloc_closure(return_unit, kest_unit));
    EXPECT_EQ(kt::protect([&] { kest_domain_join(handle); }), "");
    EXPECT_EQ(mutex_init.calls.load() - before, expected_inits);
    EXPECT_TRUE(thread_table[1].thread_lock.init);
  }
}

TEST_F(ThreadsTest, FailedTickThreadCreationLeavesItStoppedSoTheNextCallRetries) {
  struct Case {
    const char* step;
    call& failing;
    int error;
  };
  const Case cases[] = {
      {"the sleeper's mutex", mutex_init, EAGAIN},
      {"the sleeper's condition variable", cond_init, ENOMEM},
      {"the system thread", thread_create, EAGAIN},
  };
  for (const Case& c : cases) {
    const intptr_t live = kest_stat_live_count();
    sigset_t before, after;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    c.failing.arm(1, c.error);
    EXPECT_EQ(create_tick_thread(), c.error) << c.step;
    c.failing.disarm();
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(thread_table[0].tick_thread_running, 0) << c.step;
    EXPECT_EQ(kest_stat_live_count(), live) << c.step;  // its argument record was freed
    EXPECT_EQ(sigismember(&before, SIGINT), sigismember(&after, SIGINT)) << c.step;
  }

  value clos = kt::closure_of([] {});
  kest_local_roots roots(clos);
  thread_create.arm(1, EAGAIN);
  EXPECT_EQ(kt::protect([clos] { kest_thread_new(clos); }),
            "SystemError(\"Thread.create: Resource temporarily unavailable\")");
  EXPECT_EQ(kt::ring_size(0), 1);

  EXPECT_EQ(create_tick_thread(), 0);
  EXPECT_EQ(thread_table[0].tick_thread_running, 1);
}

st_masterlock& domain0_lock() { return thread_table[0].thread_lock; }

TEST_F(ThreadsTest, BtThreadIsToldOnlyWhenItsModeChanges) {
  // Release with nobody waiting: the bt thread starts servicing; the next
  // acquire stops it.
  bt_exits = 0;
  bt_enters = 0;
  thread_lock_release(0);
  EXPECT_EQ(bt_exits.load(), 1);
  EXPECT_NE(kest_bt_is_in_blocking_section(), 0);
  thread_lock_acquire(0);
  EXPECT_EQ(bt_enters.load(), 1);
  EXPECT_EQ(kest_bt_is_in_blocking_section(), 0);

  // Release with a waiter: no message, and the mode is not even asked.
  bt_exits = 0;
  bt_enters = 0;
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    kest_init_domain_self(0);
    thread_lock_acquire(0);
    acquired = true;
    // Hand-back by yield: the yielder is counted as a waiter, so no message.
    thread_lock_release(0);
  });
  ASSERT_TRUE(kt::wait_outside([] { return st_masterlock_waiters(&domain0_lock()) == 1; }));
  bt_mode_queries = 0;
  st_thread_yield(&domain0_lock());
  EXPECT_EQ(bt_mode_queries, 0);
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(bt_exits.load(), 0);
  EXPECT_EQ(bt_enters.load(), 0);

  std::thread second([&] {
    kest_init_domain_self(0);
    thread_lock_acquire(0);
    thread_lock_release(0);
  });
  ASSERT_TRUE(kt::wait_outside([] { return st_masterlock_waiters(&domain0_lock()) == 1; }));
  bt_mode_queries = 0;
  thread_lock_release(0);
  EXPECT_EQ(bt_mode_queries, 0);
  second.join();
  thread_lock_acquire(0);
  EXPECT_EQ(bt_exits.load(), 1);   // the second thread's release, with nobody waiting
  EXPECT_EQ(bt_enters.load(), 1);  // this thread's acquire after it
}

TEST_F(ThreadsTest, EveryTickThreadSleepsANewIntervalFromItsNextSleep) {
  ASSERT_EQ(kest_thread_set_switch_interval(40), 0);
  ASSERT_EQ(create_tick_thread(), 0);
  // A second domain with a tick thread of its own, kept until released.
  std::atomic<bool> other_ready{false}, release_other{false};
  pthread_t other_tick{};
  value handle = kest_unit;
  kest_local_roots roots(handle);
  handle = kest_domain_spawn(kt::closure_of([&] {
    EXPECT_EQ(create_tick_thread(), 0);
    other_tick = thread_table[kest_state->id].tick_thread_id;
    other_ready = true;
    EXPECT_TRUE(kt::wait_in_runtime([&] { return release_other.load(); }));
    kest_thread_cleanup(kest_unit);
  }));
  ASSERT_TRUE(kt::wait_in_runtime([&] { return other_ready.load(); }));
  const pthread_t ticks[] = {thread_table[0].tick_thread_id, other_tick};
  for (pthread_t t : ticks) ASSERT_TRUE(kt::wait_in_runtime([&] { return !sleeps_of(t).empty(); }));

  const size_t mark = sleep_count();
  ASSERT_EQ(kest_thread_set_switch_interval(3), 0);
  for (pthread_t t : ticks) {
    ASSERT_TRUE(kt::wait_in_runtime([&] { return sleeps_of(t, mark).size() >= 3; }));
    // At most one old interval, read just before the setting; then only the
    // new one.
    std::vector<long> after = sleeps_of(t, mark);
    if (after.front() == 40) after.erase(after.begin());
    for (long msec : after) EXPECT_EQ(msec, 3);
  }
  for (long msec : sleeps_of(ticks[0], 0)) EXPECT_TRUE(msec == 40 || msec == 3) << msec;

  release_other = true;
  EXPECT_EQ(kt::protect([&] { kest_domain_join(handle); }), "");
}

// A stop wakes the tick thread from its sleep: with a 1 s interval, a domain
// whose thread ends at once is joined before any sleep of its tick thread
// runs out.
TEST_F(ThreadsTest, DomainJoinCutsItsTickThreadsSleepShort) {
  ASSERT_EQ(kest_thread_set_switch_interval(1000), 0);
  static pthread_t tick;
  value handle = kest_unit;
  kest_local_roots roots(handle);
  handle = kest_domain_spawn(kt::closure_of([] {
    value t = kest_unit;
    kest_local_roots inner(t);
    t = kt::spawn([] {});
    tick = thread_table[kest_state->id].tick_thread_id;
    kt::join(t);
  }));
  EXPECT_EQ(kt::protect([&] { kest_domain_join(handle); }), "");
  EXPECT_FALSE(sleeps_of(tick).empty());
  EXPECT_EQ(full_sleeps_of(tick), 0);
}

// The wall clock cannot be set in a test: what shows that a timed wait
// measures on CLOCK_MONOTONIC is the clock it names and a deadline that lies
// on that clock's scale (CLOCK_REALTIME reads some 1.7e9 s further on).
TEST_F(ThreadsTest, TimedWaitsMeasureOnTheMonotonicClock) {
  pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  const kest_thread_wait_request never_ready{&guard, &cond, [](void*) { return 0; }, nullptr, nullptr, 0, "test"};
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  timespec deadline = start;
  deadline.tv_nsec += 20 * 1000 * 1000;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  timed_waits.clear();
  EXPECT_EQ(kest_thread_wait(&never_ready, &deadline), 0) << "the deadline passed";
  ASSERT_FALSE(timed_waits.empty());
  for (const timed_wait& w : timed_waits) {
    EXPECT_EQ(w.clock, CLOCK_MONOTONIC);
    EXPECT_EQ(w.deadline.tv_sec, deadline.tv_sec);
    EXPECT_EQ(w.deadline.tv_nsec, deadline.tv_nsec);
  }
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  EXPECT_TRUE(end.tv_sec > deadline.tv_sec || (end.tv_sec == deadline.tv_sec && end.tv_nsec >= deadline.tv_nsec))
      << "it returned once the monotonic deadline had passed";
}

TEST_F(ThreadsTest, FailedNamingWarnsOnlyWithRuntimeWarningsOn) {
  value name = kest_unit;
  kest_local_roots roots(name);
  name = kest_alloc_string("refused");
  for (int warnings : {1, 0}) {
    kest_set_runtime_warnings(warnings);
    name_call.arm(1, EINVAL);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kest_set_current_thread_name(name), kest_unit);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, warnings ? "[vorn] error while setting thread name: Invalid argument\n" : "") << warnings;
  }
}

}  // namespace
