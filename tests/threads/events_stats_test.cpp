// Statistics of the turn-taking: per thread, kept by the thread itself, and
// summed per domain.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "st_thread_events.h"
#include "thread_test_support.h"

namespace {

using kt::ThreadsTest;
using namespace std::chrono;

using kt::stats_of;
kest_thread_stats domain0() { return kt::domain0_sums(); }

void spin_for(nanoseconds d) {
  const auto end = steady_clock::now() + d;
  while (steady_clock::now() < end) {
  }
}

// A thread that holds the runtime (never reaching a safepoint) for a known
// time while another waits for it: the holder's held time and the waiter's
// wait both cover that time.
TEST_F(ThreadsTest, HeldAndWaitedTimesCoverAHoldAnotherThreadWaitsOut) {
  constexpr nanoseconds HOLD = milliseconds(30);
  kest_thread_enable_stats(1);
  static std::atomic<bool> holder_in{false};
  value holder = kest_unit, waiter = kest_unit;
  kest_local_roots roots(holder, waiter);
  holder = kt::spawn([HOLD] {
    holder_in = true;
    // Until the waiter waits for the runtime, then for HOLD more.
    auto end = steady_clock::now() + kt::DEADLINE;
    while (st_masterlock_waiters(&thread_table[0].thread_lock) == 0 && steady_clock::now() < end) {
    }
    spin_for(HOLD);
  });
  waiter = kt::spawn([] { kt::wait_in_runtime([] { return holder_in.load(); }); });
  kt::join(holder);
  kt::join(waiter);
  kest_thread_enable_stats(0);
  const kest_thread_stats h = stats_of(holder), w = stats_of(waiter);
  EXPECT_GE(h.held_ns, (uint64_t)HOLD.count());
  EXPECT_GE(w.waited_ns, (uint64_t)HOLD.count());
  EXPECT_GE(h.acquisitions, 1u);
  EXPECT_GE(w.acquisitions, 1u);
}

// Counts follow the steps one for one, and a domain's sums are its threads'
// figures added up.
TEST_F(ThreadsTest, CountsFollowTheStepsAndTheDomainSumsItsThreads) {
  constexpr int SECTIONS = 10;
  kest_thread_enable_stats(1);
  value self = kest_thread_self(kest_unit);
  const kest_thread_stats self_before = stats_of(self), domain_before = domain0();

  static std::atomic<int> yielders_done{0};
  value blocker = kest_unit, spinners[2] = {kest_unit, kest_unit}, yielders[2] = {kest_unit, kest_unit};
  kest_local_roots roots(self, blocker, spinners[0], spinners[1], yielders[0], yielders[1]);
  blocker = kt::spawn([] {
    for (int i = 0; i < SECTIONS; i++) {
      kest_blocking_section section;
    }
  });
  kt::join(blocker);
  ASSERT_EQ(kest_thread_set_switch_interval(2), 0);
  static std::atomic<int> switched{0};
  for (value& s : spinners)
    s = kt::spawn([] {
      // Never blocks: gives the runtime up only when a tick asks. Both spin
      // on until each has been switched out once, so that each tick finds
      // the other one waiting.
      bool counted = false;
      auto end = steady_clock::now() + kt::DEADLINE;
      while (switched.load() < 2 && steady_clock::now() < end) {
        kest_poll();
        kest_thread_stats mine{};
        kest_thread_get_stats(kest_thread_self(kest_unit), &mine);
        if (!counted && mine.tick_switches > 0) {
          counted = true;
          switched++;
        }
      }
    });
  for (value& s : spinners) kt::join(s);
  kest_thread_set_switch_interval(KEST_THREAD_SWITCH_INTERVAL_DEFAULT_MSEC);
  for (value& y : yielders)
    y = kt::spawn([] {
      // Yields with the other one waiting, until it is done.
      for (int i = 0; i < 5; i++) {
        auto end = steady_clock::now() + kt::DEADLINE;
        while (st_masterlock_waiters(&thread_table[0].thread_lock) == 0 && yielders_done.load() == 0 &&
               steady_clock::now() < end) {
        }
        kest_thread_yield(kest_unit);
      }
      yielders_done++;
    });
  for (value& y : yielders) kt::join(y);

  EXPECT_EQ(stats_of(blocker).acquisitions, (uint64_t)SECTIONS + 1);  // its start, then each leave
  EXPECT_EQ(stats_of(blocker).yields, 0u);
  for (value s : spinners) EXPECT_GE(stats_of(s).tick_switches, 1u);
  EXPECT_GE(stats_of(yielders[0]).yields + stats_of(yielders[1]).yields, 1u);
  for (value y : yielders) EXPECT_LE(stats_of(y).yields, 5u);

  const kest_thread_stats self_after = stats_of(self), domain_after = domain0();
  uint64_t acquisitions = self_after.acquisitions - self_before.acquisitions;
  uint64_t ticks = 0, yields = 0, waited = self_after.waited_ns - self_before.waited_ns;
  for (value d : {blocker, spinners[0], spinners[1], yielders[0], yielders[1]}) {
    const kest_thread_stats s = stats_of(d);
    acquisitions += s.acquisitions;
    ticks += s.tick_switches;
    yields += s.yields;
    waited += s.waited_ns;
  }
  EXPECT_EQ(domain_after.acquisitions - domain_before.acquisitions, acquisitions);
  EXPECT_EQ(domain_after.tick_switches - domain_before.tick_switches, ticks);
  EXPECT_EQ(domain_after.yields - domain_before.yields, yields);
  EXPECT_EQ(domain_after.waited_ns - domain_before.waited_ns, waited);
  kest_thread_enable_stats(0);
}

TEST_F(ThreadsTest, StatisticsOffAddNothingAndBadArgumentsAreRefused) {
  value self = kest_thread_self(kest_unit);
  kest_local_roots roots(self);
  const kest_thread_stats before = stats_of(self);
  {
    kest_blocking_section section;
  }
  EXPECT_EQ(stats_of(self).acquisitions, before.acquisitions);
  EXPECT_EQ(kest_thread_get_stats(self, nullptr), EINVAL);
  kest_thread_domain_stats d;
  EXPECT_EQ(kest_thread_get_domain_stats(-1, &d), EINVAL);
  EXPECT_EQ(kest_thread_get_domain_stats(kest_params->max_domains, &d), EINVAL);
  EXPECT_EQ(kest_thread_get_domain_stats(0, nullptr), EINVAL);
  EXPECT_EQ(kest_thread_get_domain_stats(1, &d), 0);  // a slot never used
  EXPECT_EQ(d.totals.acquisitions, 0u);
  EXPECT_EQ(d.waiters, 0u);
}

// Statistics turned off and on again: a step begun before they were turned
// on again adds nothing, with no hook that would have seen the steps while
// they were off.
TEST_F(ThreadsTest, StatisticsTurnedOnAgainCountNoTimeFromWhileTheyWereOff) {
  ASSERT_FALSE(thread_events_on());
  value self = kest_thread_self(kest_unit);
  kest_local_roots roots(self);
  kest_thread_enable_stats(1);
  {
    kest_blocking_section section;
  }
  kest_thread_enable_stats(0);
  {
    kest_blocking_section section;
    usleep(300 * 1000);
  }
  const kest_thread_stats thread_before = stats_of(self), domain_before = domain0();
  const auto window_start = steady_clock::now();
  kest_thread_enable_stats(1);
  {
    kest_blocking_section section;
  }
  kest_thread_enable_stats(0);
  const uint64_t window = (uint64_t)duration_cast<nanoseconds>(steady_clock::now() - window_start).count();
  EXPECT_LE(stats_of(self).held_ns - thread_before.held_ns, window);
  EXPECT_LE(domain0().held_ns - domain_before.held_ns, window);
  EXPECT_EQ(stats_of(self).acquisitions - thread_before.acquisitions, 1u);
}

// A domain that takes a slot another domain used starts its sums at zero.
std::atomic<int> slot_of_domain{-1};
kest_thread_domain_stats sums_at_start{};
kest_thread_histogram holds_at_start{};
value domain_that_blocks(value, value) {
  slot_of_domain = kest_state->id;
  for (int i = 0; i < 4; i++) {
    kest_blocking_section section;
    usleep(1000);
  }
  return kest_unit;
}
value domain_that_reads_its_sums(value, value) {
  slot_of_domain = kest_state->id;
  kest_thread_get_domain_stats(kest_state->id, &sums_at_start);
  kest_thread_get_domain_hold_histogram(kest_state->id, &holds_at_start);
  return kest_unit;
}

TEST_F(ThreadsTest, NewDomainInAReusedSlotStartsItsSumsAtZero) {
  kest_thread_enable_stats(1);
  value handle = kest_unit;
  kest_local_roots roots(handle);
  handle = kest_domain_spawn(kest_alloc_closure(domain_that_blocks, kest_unit));
  ASSERT_EQ(kt::protect([&] { kest_domain_join(handle); }), "");
  const int used = slot_of_domain.load();
  kest_thread_domain_stats left{};
  ASSERT_EQ(kest_thread_get_domain_stats(used, &left), 0);
  ASSERT_GE(left.totals.acquisitions, 4u);  // the first domain's sums
  kest_thread_histogram left_holds{};
  ASSERT_EQ(kest_thread_get_domain_hold_histogram(used, &left_holds), 0);
  ASSERT_GT(left_holds.count, 0u);
  handle = kest_domain_spawn(kest_alloc_closure(domain_that_reads_its_sums, kest_unit));
  ASSERT_EQ(kt::protect([&] { kest_domain_join(handle); }), "");
  kest_thread_enable_stats(0);
  ASSERT_EQ(slot_of_domain.load(), used);
  // Its first thread began holding the runtime, and has done nothing since.
  EXPECT_LE(sums_at_start.totals.acquisitions, 1u);
  EXPECT_EQ(sums_at_start.totals.held_ns, 0u);
  EXPECT_EQ(sums_at_start.totals.yields, 0u);
  EXPECT_EQ(holds_at_start.count, 0u);
  EXPECT_EQ(holds_at_start.max_ns, 0u);
}

}  // namespace
