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

st_masterlock& domain0_lock() { return thread_table[0].thread_lock; }


TEST_F(ThreadsTest, AcquireWaitsUntilTheHolderReleases) {
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    kest_init_domain_self(0);
    thread_lock_acquire(0);
    acquired = true;
    EXPECT_TRUE(kest_domain_lock_is_mine());
    thread_lock_release(0);
  });
  ASSERT_TRUE(kt::wait_outside([] { return st_masterlock_waiters(&domain0_lock()) == 1; }));
  EXPECT_FALSE(acquired.load());
  thread_lock_release(0);
  EXPECT_TRUE(kt::wait_outside([&] { return acquired.load(); }));
  thread_lock_acquire(0);
  other.join();
  EXPECT_TRUE(domain0_lock().busy);
  EXPECT_TRUE(kest_domain_lock_is_mine());
  EXPECT_EQ(st_masterlock_waiters(&domain0_lock()), 0u);
}

TEST_F(ThreadsTest, YieldWithoutWaitersKeepsTheLock) {
  st_thread_yield(&domain0_lock());
  EXPECT_TRUE(domain0_lock().busy);
  EXPECT_TRUE(kest_domain_lock_is_mine());
  EXPECT_EQ(st_masterlock_waiters(&domain0_lock()), 0u);
}

TEST_F(ThreadsTest, YieldHandsTheLockToTheWaiterAndWaitsForItsRelease) {
  kt::event_log log;
  std::thread waiter([&] {
    kest_init_domain_self(0);
    thread_lock_acquire(0);
    log.add("waiter acquired");
    // The yielder counts itself while it waits for the lock back.
    EXPECT_EQ(st_masterlock_waiters(&domain0_lock()), 1u);
    log.add("waiter releases");
    thread_lock_release(0);
  });
  ASSERT_TRUE(kt::wait_outside([] { return st_masterlock_waiters(&domain0_lock()) == 1; }));
  st_thread_yield(&domain0_lock());
  log.add("yielder back");
  waiter.join();
  EXPECT_EQ(log.get(), (std::vector<std::string>{"waiter acquired", "waiter releases", "yielder back"}));
  EXPECT_TRUE(kest_domain_lock_is_mine());
  EXPECT_EQ(st_masterlock_waiters(&domain0_lock()), 0u);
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
