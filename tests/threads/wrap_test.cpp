// What only the wrapped POSIX calls (wrapped_calls.h) show: the bt thread's
// messages, the tick thread's sleeps, the clock of timed waits, how often a
// domain slot makes its master lock, and the one failure that comes before
// initialization. Every other failure path is a row of
// failure_paths_test.cpp.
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

value return_unit(value, value) { return kest_unit; }

// A domain slot makes its master lock once: the first set-up makes it and the
// termination status (its own mutex and its interrupt cell's), a reuse of the slot
// only the event.
TEST_F(ThreadsTest, ADomainSlotMakesItsMasterLockOnceAndKeepsItForItsReuse) {
  value handle = kest_unit;
  kest_local_roots roots(handle);
  for (int expected_inits : {3, 2}) {
    const int before = mutex_init.calls.load();
    handle = kest_domain_spawn(kest_alloc_closure(return_unit, kest_unit));
    EXPECT_EQ(kt::protect([&] { kest_domain_join(handle); }), "");
    EXPECT_EQ(mutex_init.calls.load() - before, expected_inits);
    EXPECT_TRUE(thread_table[1].thread_lock.init);
  }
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

}  // namespace
