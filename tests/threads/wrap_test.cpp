// What only the wrapped POSIX calls (wrapped_calls.h) show: the bt thread's
// messages, the tick thread's sleeps, the clock of timed waits, how often a
// domain slot makes its master lock, and the one failure that comes before
// initialization. Every other failure path is a row of
// failure_paths_test.cpp.
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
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
  ASSERT_TRUE(kt::wait_outside([] { return st_masterlock_waiters(&kt::domain0_lock()) == 1; }));
  bt_mode_queries = 0;
  st_thread_yield(&kt::domain0_lock());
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
  ASSERT_TRUE(kt::wait_outside([] { return st_masterlock_waiters(&kt::domain0_lock()) == 1; }));
  bt_mode_queries = 0;
  thread_lock_release(0);
  EXPECT_EQ(bt_mode_queries, 0);
  second.join();
  thread_lock_acquire(0);
  EXPECT_EQ(bt_exits.load(), 1);   // the second thread's release, with nobody waiting
  EXPECT_EQ(bt_enters.load(), 1);  // this thread's acquire after it
}

// A wake-up in flight is not sent again: every signal of the lock's
// condition variable reaches a sleep of its own, however the threads race
// (a signal sent again while the woken thread has not run would wake
// nobody, or wake a second thread only to find the lock taken).
TEST_F(ThreadsTest, EverySignalOfTheMasterLockMeetsASleepOfItsOwn) {
  // The longest patience: the waiters sleep on the condition variable
  // rather than ask, so that every hand-over to them is such a signal.
  kest_thread_set_switch_patience(KEST_THREAD_SWITCH_PATIENCE_MAX_USEC);
  wrapped::cond_signal.count_on(&kt::domain0_lock().is_free);
  wrapped::cond_wait.count_on(&kt::domain0_lock().is_free);
  wrapped::cond_clockwait.count_on(&kt::domain0_lock().is_free);
  auto sleeps_so_far = [] { return wrapped::cond_wait.counted.load() + wrapped::cond_clockwait.counted.load(); };
  // Waves until enough sleeps were seen: on a loaded machine the threads of
  // one wave may happen to take their turns without meeting.
  for (int wave = 0; wave < 50 && sleeps_so_far() < 50; wave++) {
    std::atomic<int> inside{0}, ready{0};
    kest_blocking_section outside;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
      threads.emplace_back([&] {
        kest_init_domain_self(0);
        ready++;
        while (ready.load() < 4) std::this_thread::yield();
        for (int round = 0; round < 300; round++) {
          thread_lock_acquire(0);
          EXPECT_EQ(inside.fetch_add(1), 0);
          // Held for longer than a spin lasts, so that others sleep and are
          // woken.
          for (int i = 0; i < 20000; i++) asm volatile("" ::: "memory");
          inside.fetch_sub(1);
          thread_lock_release(0);
        }
      });
    for (std::thread& t : threads) t.join();
  }
  const int signals = wrapped::cond_signal.counted.load();
  const int sleeps = sleeps_so_far();
  for (wrapped::call* c : {&wrapped::cond_signal, &wrapped::cond_wait, &wrapped::cond_clockwait}) c->count_on(nullptr);
  EXPECT_GT(sleeps, 0) << "nobody slept: the run shows nothing";
  EXPECT_LE(signals, sleeps);
  EXPECT_EQ(st_masterlock_waiters(&kt::domain0_lock()), 0u);
}

// A woken waiter that cannot run yet (a signal handler holds it up): the
// release after the next holder's, which finds a new waiter parked, sends no
// second signal, and once the woken one runs every waiter gets the lock.
std::atomic<int> held_up{0};
std::atomic<bool> let_go{false};
void hold_up_until_let_go(int) {
  held_up++;
  while (!let_go.load()) {
  }
}

TEST_F(ThreadsTest, AWakeUpInFlightIsNotSentAgainAndStillReachesItsThread) {
  kest_thread_set_switch_patience(KEST_THREAD_SWITCH_PATIENCE_MAX_USEC);
  struct sigaction sa {}, old {};
  sa.sa_handler = hold_up_until_let_go;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  std::atomic<int> acquired{0};
  auto waiter = [&] {
    kest_init_domain_self(0);
    thread_lock_acquire(0);
    acquired++;
    thread_lock_release(0);
  };
  std::thread a(waiter), b(waiter);
  // Both asleep on the condition variable, seen under its mutex: held, it
  // keeps them there, so each handler runs inside the sleep. Run where the
  // thread holds the mutex (between counting itself and sleeping, or where
  // ThreadSanitizer defers a handler to), a handler that holds the thread
  // up would keep the mutex from this thread's release below.
  st_masterlock& m = kt::domain0_lock();
  ASSERT_TRUE(kt::wait_outside([&] {
    st_masterlock_lock_mutex(&m, "test");
    if (m.sleepers == 2) return true;
    st_masterlock_unlock_mutex(&m, "test");
    return false;
  }));
  pthread_kill(a.native_handle(), SIGUSR2);
  pthread_kill(b.native_handle(), SIGUSR2);
  const bool both_held_up = kt::wait_outside([] { return held_up.load() == 2; });
  st_masterlock_unlock_mutex(&m, "test");
  ASSERT_TRUE(both_held_up);
  wrapped::cond_signal.count_on(&kt::domain0_lock().is_free);
  thread_lock_release(0);  // wakes one of them, which cannot run yet
  thread_lock_acquire(0);  // and takes the lock before it does
  std::thread c(waiter);   // a new waiter marks the lock for the slow release
  ASSERT_TRUE(kt::wait_outside([] { return st_masterlock_waiters(&kt::domain0_lock()) == 3; }));
  thread_lock_release(0);
  EXPECT_EQ(wrapped::cond_signal.counted.load(), 1);
  wrapped::cond_signal.count_on(nullptr);
  let_go = true;
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(acquired.load(), 3);
  thread_lock_acquire(0);
  EXPECT_EQ(st_masterlock_waiters(&kt::domain0_lock()), 0u);
  sigaction(SIGUSR2, &old, nullptr);
}

// A deferred signal is sent once the runtime is there for its waiter: by the
// holder's release, any yield, its tick request (even with nobody waiting)
// and any collection, never by a safepoint with nothing pending; every
// signal deferred is sent once, in order. Past the bound, or with another
// domain running, it goes at once.
TEST_F(ThreadsTest, ADeferredSignalGoesOnceTheRuntimeIsThereForItsWaiter) {
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  const struct {
    const char* name;
    void (*sends)();
  } cases[] = {
      {"a blocking section", [] { kest_blocking_section away; }},
      {"a yield, nobody waiting", [] { kest_thread_yield(kest_unit); }},
      {"a tick request, nobody waiting",
       [] {
         kest_state->requested_external_interrupt.store(1);
         kest_thread_interrupt_hook();
       }},
      {"a collection", [] { kest_collect(); }},
  };
  cond_signal.count_on(&cond);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cond_signal.counted = 0;
    ASSERT_EQ(kest_thread_defer_signal(&cond), 0);
    ASSERT_EQ(kest_thread_defer_signal(&cond), 0);  // two wake-ups, for two waiters
    kest_poll();
    EXPECT_EQ(cond_signal.counted.load(), 0);
    c.sends();
    EXPECT_EQ(cond_signal.counted.load(), 2);
    kest_blocking_section nothing_left;
    EXPECT_EQ(cond_signal.counted.load(), 2);
  }

  pthread_cond_t last = PTHREAD_COND_INITIALIZER;
  cond_signal.counted = 0;
  for (int i = 0; i < KEST_THREAD_DEFERRED_SIGNALS_MAX; i++) ASSERT_EQ(kest_thread_defer_signal(&cond), 0);
  cond_signal.count_on(&last);
  ASSERT_EQ(kest_thread_defer_signal(&last), 0);
  EXPECT_EQ(cond_signal.counted.load(), 1) << "past the bound: at once";
  cond_signal.count_on(&cond);
  {
    kest_blocking_section away;
  }
  EXPECT_EQ(cond_signal.counted.load(), KEST_THREAD_DEFERRED_SIGNALS_MAX);

  std::atomic<bool> release_other{false};
  value handle = kest_unit;
  kest_local_roots roots(handle);
  handle = kest_domain_spawn(kt::closure_of([&] { EXPECT_TRUE(kt::wait_in_runtime([&] { return release_other.load(); })); }));
  cond_signal.counted = 0;
  ASSERT_EQ(kest_thread_defer_signal(&cond), 0);
  EXPECT_EQ(cond_signal.counted.load(), 1) << "another domain runs: at once";
  release_other = true;
  EXPECT_EQ(kt::protect([&] { kest_domain_join(handle); }), "");
  cond_signal.count_on(nullptr);
  pthread_cond_destroy(&cond);
  pthread_cond_destroy(&last);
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
