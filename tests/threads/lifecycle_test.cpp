// Creation, start and exit of language threads.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <functional>

#include "thread_test_support.h"

namespace {

using kt::ThreadsTest;

TEST_F(ThreadsTest, ClosureRunsOnceWithUnitAndItsFieldIsCleared) {
  static std::atomic<int> runs{0};
  static std::atomic<value> argument{0};
  static std::atomic<value> field_seen_inside{0};
  value t = kest_unit;
  kest_local_roots roots(t);
  ASSERT_EQ(thread_table[0].tick_thread_running, 0);
  std::string err = kt::protect([&] {
    t = kest_thread_new(kt::closure_of([](value arg) {
      runs++;
      argument = arg;
      field_seen_inside = kest_field(kest_thread_self(kest_unit), KEST_DESCR_CLOSURE);
    }));
  });
  ASSERT_EQ(err, "");
  // The first creation started the domain's tick thread.
  EXPECT_EQ(thread_table[0].tick_thread_running, 1);
  EXPECT_EQ(kest_tag_of(kest_field(t, KEST_DESCR_CLOSURE)), (unsigned)KEST_TAG_CLOSURE);
  EXPECT_EQ(kt::ring_size(0), 2);
  kt::join(t);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(argument.load(), kest_unit);
  EXPECT_EQ(field_seen_inside.load(), kest_unit);
  EXPECT_EQ(kest_field(t, KEST_DESCR_CLOSURE), kest_unit);
  EXPECT_TRUE(kt::wait_in_runtime([] { return kt::ring_size(0) == 1; }));
}

TEST_F(ThreadsTest, RaisingClosureStillWakesJoinersAndFreesItsRecord) {
  kt::start_settled_tick_thread();
  kest_collect();
  const intptr_t live = kest_stat_live_count();
  static value target;
  target = kest_unit;
  kest_register_global_root(&target);
  static std::atomic<bool> release{false};
  static std::atomic<int> woke{0};
  value joiner = kest_unit;
  kest_local_roots roots(joiner);
  target = kt::spawn([] {
    kt::wait_in_runtime([] { return release.load(); });
    kest_failwith("closure fails");
  });
  joiner = kt::spawn([] {
    kt::join(target);
    woke++;
  });
  release = true;
  kt::join(target);
  kt::join(joiner);
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(kt::ring_size(0), 1);
  kest_remove_global_root(&target);
  target = kest_unit;
  joiner = kest_unit;
  kest_collect();
  EXPECT_EQ(kest_stat_live_count(), live);
}

TEST_F(ThreadsTest, FailedDescriptorLeavesTheRingAsItWas) {
  kt::start_settled_tick_thread();
  // 1: the termination status fails (its st_event is freed); 2: the
  // descriptor block fails (the status is left to the collector).
  value clos = kt::closure_of([] {});
  kest_local_roots roots(clos);
  for (unsigned nth : {1u, 2u}) {
    kest_collect();
    const intptr_t live = kest_stat_live_count();
    const uintptr_t next_id = thread_next_id.load();
    kest_fault_inject(KEST_FAULT_HEAP, nth);
    std::string err = kt::protect([clos] { kest_thread_new(clos); });
    kest_fault_clear();
    EXPECT_EQ(err, "OutOfMemory") << nth;
    EXPECT_EQ(kt::ring_size(0), 1) << nth;
    EXPECT_EQ(thread_table[0].active_thread->next, thread_table[0].active_thread);
    // The number is taken between the two blocks.
    EXPECT_EQ(thread_next_id.load(), next_id + (nth == 2 ? 1 : 0)) << nth;
    kest_collect();
    EXPECT_EQ(kest_stat_live_count(), live) << nth;
  }
}

TEST_F(ThreadsTest, FailedRecordAllocationRaisesOutOfMemory) {
  ASSERT_EQ(create_tick_thread(), 0);
  value clos = kt::closure_of([] {});
  kest_local_roots roots(clos);
  kest_fault_inject(KEST_FAULT_STACK, 1);
  std::string err = kt::protect([clos] { kest_thread_new(clos); });
  kest_fault_clear();
  EXPECT_EQ(err, "OutOfMemory");
  EXPECT_EQ(kt::ring_size(0), 1);
}

TEST_F(ThreadsTest, ThreadsOfOneDomainTakeTurnsByTheTick) {
  // Two threads that never block: each can finish only if the tick makes the
  // other give the runtime up.
  static std::atomic<int> turn_seen[2];
  static std::atomic<bool> stop{false};
  auto spinner = [](int me) {
    return [me] {
      auto end = std::chrono::steady_clock::now() + kt::DEADLINE;
      while (!stop.load() && std::chrono::steady_clock::now() < end) {
        turn_seen[me]++;
        if (turn_seen[0].load() > 0 && turn_seen[1].load() > 0) stop = true;
        kest_poll();
      }
    };
  };
  value a = kest_unit, b = kest_unit;
  kest_local_roots roots(a, b);
  a = kt::spawn(spinner(0));
  b = kt::spawn(spinner(1));
  kt::join(a);
  kt::join(b);
  EXPECT_GT(turn_seen[0].load(), 0);
  EXPECT_GT(turn_seen[1].load(), 0);
  EXPECT_TRUE(stop.load());
}

// pthread_exit in language code, or cancellation in a blocking call, unwinds
// the thread past its closure: its exit sequence must still run (joiners
// wake, the record leaves the ring, the runtime is given back) and the
// system thread must still end, leaving the domain usable.
TEST_F(ThreadsTest, ThreadEndedByPthreadExitOrCancellationStillRunsItsExitSequence) {
  static std::atomic<pthread_t> victim{};
  static std::atomic<bool> blocked{false};
  static std::atomic<int> after{0};
  const struct {
    const char* name;
    std::function<void()> body;
    bool cancel;  // cancelled by this thread once blocked
  } cases[] = {
      {"pthread_exit holding the runtime", [] { pthread_exit(nullptr); }, false},
      {"cancelled in a blocking call",
       [] {
         victim = pthread_self();
         kest_blocking_section section;
         blocked = true;
         // An explicit cancellation point: ThreadSanitizer loses its lock
         // tracking for a thread cancelled inside a blocking call it
         // intercepts (sleep, read), and would report races that are not.
         for (;;) {
           pthread_testcancel();
           sched_yield();
         }
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    blocked = false;
    value t = kest_unit;
    kest_local_roots roots(t);
    t = kt::spawn(c.body);
    if (c.cancel) {
      ASSERT_TRUE(kt::wait_in_runtime([] { return blocked.load(); }));
      pthread_cancel(victim.load());
    }
    kt::join(t);
    EXPECT_TRUE(kt::wait_in_runtime([] { return kt::ring_size(0) == 1; }));
    // The domain goes on: a new thread runs and ends.
    kt::join(kt::spawn([] { after++; }));
  }
  EXPECT_EQ(after.load(), 2);
}

TEST_F(ThreadsTest, CreationUnderADebuggerIsFatal) {
  EXPECT_DEATH(
      {
        kest_debugger_in_use = 1;
        kest_thread_new(kt::closure_of([] {}));
      },
      "vorndebug does not support multithreaded programs");
}

}  // namespace
