// The master lock between system threads of one domain: acquire, release,
// hand-over by yield, re-initialization.
#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "thread_test_support.h"

namespace {

using kt::ThreadsTest;



TEST_F(ThreadsTest, AcquireWaitsUntilTheHolderReleases) {
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    kest_init_domain_self(0);
    thread_lock_acquire(0);
    acquired = true;
    EXPECT_TRUE(kest_domain_lock_is_mine());
    thread_lock_release(0);
  });
  ASSERT_TRUE(kt::wait_outside([] { return st_masterlock_waiters(&kt::domain0_lock()) == 1; }));
  EXPECT_FALSE(acquired.load());
  thread_lock_release(0);
  EXPECT_TRUE(kt::wait_outside([&] { return acquired.load(); }));
  thread_lock_acquire(0);
  other.join();
  EXPECT_TRUE(kt::domain0_lock().busy);
  EXPECT_TRUE(kest_domain_lock_is_mine());
  EXPECT_EQ(st_masterlock_waiters(&kt::domain0_lock()), 0u);
}

TEST_F(ThreadsTest, YieldWithoutWaitersKeepsTheLock) {
  st_thread_yield(&kt::domain0_lock());
  EXPECT_TRUE(kt::domain0_lock().busy);
  EXPECT_TRUE(kest_domain_lock_is_mine());
  EXPECT_EQ(st_masterlock_waiters(&kt::domain0_lock()), 0u);
}

TEST_F(ThreadsTest, YieldHandsTheLockToTheWaiterAndWaitsForItsRelease) {
  kt::event_log log;
  std::thread waiter([&] {
    kest_init_domain_self(0);
    thread_lock_acquire(0);
    log.add("waiter acquired");
    // The yielder counts itself while it waits for the lock back.
    EXPECT_EQ(st_masterlock_waiters(&kt::domain0_lock()), 1u);
    log.add("waiter releases");
    thread_lock_release(0);
  });
  ASSERT_TRUE(kt::wait_outside([] { return st_masterlock_waiters(&kt::domain0_lock()) == 1; }));
  st_thread_yield(&kt::domain0_lock());
  log.add("yielder back");
  waiter.join();
  EXPECT_EQ(log.get(), (std::vector<std::string>{"waiter acquired", "waiter releases", "yielder back"}));
  EXPECT_TRUE(kest_domain_lock_is_mine());
  EXPECT_EQ(st_masterlock_waiters(&kt::domain0_lock()), 0u);
}

// The holder's yield and tick read the waiter count without its mutex: a
// thread that waits must stay counted from its first sleep until the lock is
// its own, also while its patience runs out and it goes on to ask, or a
// yield made then finds nobody and keeps the lock.
TEST_F(ThreadsTest, AWaiterStaysCountedUntilItHasTheLock) {
  for (int patience : {0, (int)KEST_THREAD_SWITCH_PATIENCE_DEFAULT_USEC}) {
    SCOPED_TRACE(patience);
    ASSERT_EQ(kest_thread_set_switch_patience(patience), 0);
    int uncounted = 0;
    for (int trial = 0; trial < 50; trial++) {
      std::thread waiter([] {
        kest_init_domain_self(0);
        thread_lock_acquire(0);
        thread_lock_release(0);
      });
      while (st_masterlock_waiters(&kt::domain0_lock()) == 0) {
      }
      // Well past the patience: the waiter has gone on to ask by then.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
      while (std::chrono::steady_clock::now() < until)
        if (st_masterlock_waiters(&kt::domain0_lock()) == 0) {
          uncounted++;
          break;
        }
      thread_lock_release(0);
      waiter.join();
      thread_lock_acquire(0);
    }
    EXPECT_EQ(uncounted, 0);
  }
}

// A thread that holds the domain lock but not the master lock (as the bt
// thread does while it services the domain, or a thread that took the host's
// lock directly) looks like the runtime's holder to the host: the checks must
// ask the master lock itself.
TEST_F(ThreadsTest, ChecksTellTheMasterLocksHolderFromADomainLockHolder) {
  if (!st_checking) GTEST_SKIP() << "release builds record no holder";
  struct Case {
    const char* name;
    void (*call)();
    const char* message;
  };
  const Case cases[] = {
      {"yield", [] { thread_yield(); }, "thread_yield: called without its domain's master lock"},
      {"park", [] { save_runtime_state(); }, "save_runtime_state: called without its domain's master lock"},
      {"descriptor", [] { kest_thread_new_descriptor(kest_unit); },
       "kest_thread_new_descriptor: called without its domain's master lock"},
      {"hand-over", [] { st_thread_yield(&kt::domain0_lock()); },
       "st_thread_yield: called without its domain's master lock"},
      {"release", [] { thread_lock_release(0); }, "thread_lock_release: called without its domain's master lock"},
      {"primitive", [] { kest_thread_yield(kest_unit); },
       "Thread.yield: called from a thread that does not hold its domain's runtime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          // Gives the master lock up, then takes the domain lock alone.
          thread_lock_release(0);
          kest_acquire_domain_lock();
          c.call();
        },
        c.message);
  }
  // Taking the master lock again would wait for the caller itself.
  EXPECT_DEATH(thread_lock_acquire(0), "thread_lock_acquire: called holding its domain's master lock");
  // The holder passes every one of them.
  EXPECT_TRUE(st_masterlock_is_mine(&kt::domain0_lock()));
  save_runtime_state();
  restore_runtime_state(caller_record());
  thread_yield();
  kest_thread_yield(kest_unit);
}

// The record follows the lock through a hand-over and back.
TEST_F(ThreadsTest, HolderRecordFollowsAHandOver) {
  if (!st_checking) GTEST_SKIP() << "release builds record no holder";
  std::atomic<bool> waiter_held{false}, yielder_seen_as_holder{true};
  std::thread waiter([&] {
    kest_init_domain_self(0);
    thread_lock_acquire(0);
    waiter_held = st_masterlock_is_mine(&kt::domain0_lock());
    thread_lock_release(0);
  });
  ASSERT_TRUE(kt::wait_outside([] { return st_masterlock_waiters(&kt::domain0_lock()) == 1; }));
  st_thread_yield(&kt::domain0_lock(), [](void* seen) {
    // Inside the hand-over: given up, nobody in yet.
    *(std::atomic<bool>*)seen = st_masterlock_is_mine(&kt::domain0_lock());
  }, &yielder_seen_as_holder);
  waiter.join();
  EXPECT_FALSE(yielder_seen_as_holder.load());
  EXPECT_TRUE(waiter_held.load());
  EXPECT_TRUE(st_masterlock_is_mine(&kt::domain0_lock()));
}

TEST(MasterLock, ReinitializingKeepsTheMutexAndResetsBusyAndWaiters) {
  st_masterlock m{};
  ASSERT_EQ(st_masterlock_init(&m), 0);
  EXPECT_TRUE(m.init);
  EXPECT_TRUE(m.busy);
  EXPECT_EQ(st_masterlock_waiters(&m), 0u);

  m.busy = false;
  m.waiters.store(3);
  // A re-created mutex would come back unlocked.
  ASSERT_EQ(pthread_mutex_lock(&m.lock), 0);
  EXPECT_EQ(st_masterlock_init(&m), 0);
  EXPECT_EQ(pthread_mutex_trylock(&m.lock), EBUSY);
  pthread_mutex_unlock(&m.lock);
  EXPECT_TRUE(m.busy);
  EXPECT_EQ(st_masterlock_waiters(&m), 0u);
  pthread_mutex_destroy(&m.lock);
  pthread_cond_destroy(&m.is_free);
}

}  // namespace
