// Descriptors, termination statuses, join and id.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "thread_test_support.h"

namespace {

using kt::ThreadsTest;

// Builds descriptors and status blocks directly, often without a thread behind them, and checks
// their numbering, comparison, recognition, joining and finalization. A descriptor's status field
// leads to a custom block, and that block to the event its joiners wait on; the two helpers here
// follow that path. Terminating a status sets its event for good, so a join that comes later
// returns too. Values are kept in local or global roots across allocations and collections, except
// where a test means to drop one.
value status_of(value descr) { return kest_field(descr, KEST_DESCR_STATUS); }
// The block's data holds a pointer to the event, not the event itself. The result is good only
// until the block is finalized, which frees the event.
st_event event_of(value status) { return *(st_event*)kest_custom_data(status); }

std::atomic<int> domain_number{-1};
value number_of_domain_main(value, value) {
  // The domain's first thread got its descriptor from the set-up hook.
  domain_number = kt::thread_number(kest_thread_self(kest_unit));
  return kest_unit;
}

TEST_F(ThreadsTest, NumbersAreConsecutiveAcrossDomains) {
  value a = kest_unit, b = kest_unit, handle = kest_unit;
  kest_local_roots roots(a, b, handle);
  a = kest_thread_new_descriptor(kest_unit);
  handle = kest_domain_spawn(kest_alloc_closure(number_of_domain_main, kest_unit));
  // Joined before the next descriptor is made, so the order is fixed: a takes 1, the domain's
  // first thread 2, b 3.
  EXPECT_EQ(kt::protect([&] { kest_domain_join(handle); }), "");
  b = kest_thread_new_descriptor(kest_unit);

  EXPECT_EQ(kt::thread_number(a), 1);  // 0 is the main thread's
  EXPECT_EQ(domain_number.load(), 2);
  EXPECT_EQ(kt::thread_number(b), 3);
  EXPECT_EQ(kest_thread_id(b), kest_value_of_int(3));
}

// Statuses compare as keys must: each equal only to itself, all of them in
// one strict order (antisymmetric and transitive) that no collection moves,
// and the host's compare agreeing with theirs.
TEST_F(ThreadsTest, StatusBlocksAreEqualOnlyToThemselvesInOneOrderThatStays) {
  value s0 = kest_unit, s1 = kest_unit, s2 = kest_unit, s3 = kest_unit;
  kest_local_roots roots(s0, s1, s2, s3);
  value* const statuses[] = {&s0, &s1, &s2, &s3};
  for (value* s : statuses) *s = kest_threadstatus_new();
  EXPECT_STREQ(kest_custom_ops_of(s0)->identifier, "_threadstatus");
  EXPECT_EQ(kest_custom_ops_of(s0), &kest_threadstatus_ops);
  constexpr int n = 4;
  auto order = [&] {
    std::vector<std::vector<int>> c(n, std::vector<int>(n));
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) c[i][j] = kest_threadstatus_compare(*statuses[i], *statuses[j]);
    return c;
  };
  const std::vector<std::vector<int>> before = order();
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++) {
      const int c = before[i][j];
      EXPECT_EQ(c == 0, i == j) << i << " " << j;
      EXPECT_EQ(c < 0, before[j][i] > 0) << i << " " << j;
      EXPECT_EQ(kest_compare(*statuses[i], *statuses[j]) < 0, c < 0) << i << " " << j;
      for (int k = 0; k < n; k++) {
        if (c < 0 && before[j][k] < 0) {
          EXPECT_LT(before[i][k], 0) << i << " " << j << " " << k;
        }
      }
    }
  }
  kest_collect();
  kest_collect();
  EXPECT_EQ(order(), before);
}

// Only the library's own termination status makes a descriptor: a block of the same
// shape whose last field is another custom block, even one named as the
// status is, is none.
const kest_custom_operations lookalike_status_ops = {
    "_threadstatus", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST_F(ThreadsTest, OnlyDescriptorsAreTakenForDescriptors) {
  value descr = kest_unit, lookalike = kest_unit, no_status = kest_unit, other_tag = kest_unit, text = kest_unit;
  kest_local_roots roots(descr, lookalike, no_status, other_tag, text);
  descr = kest_thread_new_descriptor(kest_unit);
  EXPECT_NE(kest_thread_is_descriptor(descr), 0);
  EXPECT_NE(kest_thread_is_descriptor(kest_thread_self(kest_unit)), 0);

  lookalike = kest_alloc_custom(&lookalike_status_ops, sizeof(void*), 0, 1);
  lookalike = kest_alloc_3(0, kest_value_of_int(7), kest_unit, lookalike);
  no_status = kest_alloc_3(0, kest_field(descr, KEST_DESCR_ID), kest_unit, kest_unit);
  // Has a real status and a real number, so the tag 1 is the one thing that can rule it out.
  other_tag = kest_alloc_3(1, kest_field(descr, KEST_DESCR_ID), kest_unit, status_of(descr));
  text = kest_alloc_string("descr");
  struct Case {
    const char* what;
    value v;
  };
  for (Case c : {Case{"an integer", kest_value_of_int(3)}, Case{"a string", text},
                 Case{"a status alone", status_of(descr)}, Case{"a look-alike status", lookalike},
                 Case{"no status", no_status}, Case{"another tag", other_tag}})
    EXPECT_EQ(kest_thread_is_descriptor(c.v), 0) << c.what;
}

// Counts the library's enter/leave hooks around the real ones.
std::atomic<int> enters{0}, leaves{0};
// Counts before the runtime is given up, as counting_leave counts after it is taken back, so both
// counters change while the caller holds it.
void counting_enter(void) {
  enters++;
  kest_thread_enter_blocking_section();
}
void counting_leave(void) {
  kest_thread_leave_blocking_section();
  leaves++;
}

TEST_F(ThreadsTest, JoinOfTerminatedStatusStillPassesThroughABlockingSection) {
  value d = kest_unit;
  kest_local_roots roots(d);
  d = kest_thread_new_descriptor(kest_unit);
  kest_threadstatus_terminate(status_of(d));
  EXPECT_TRUE(event_of(status_of(d))->status);
  kest_threadstatus_terminate(status_of(d));  // the latch stays set
  EXPECT_TRUE(event_of(status_of(d))->status);

  // Swapped in around the join alone, so that other blocking sections are not counted.
  kest_enter_blocking_section_hook = counting_enter;
  kest_leave_blocking_section_hook = counting_leave;
  EXPECT_EQ(kt::protect([&] { kest_thread_join(d); }), "");
  kest_enter_blocking_section_hook = kest_thread_enter_blocking_section;
  kest_leave_blocking_section_hook = kest_thread_leave_blocking_section;
  EXPECT_EQ(enters.load(), 1);
  EXPECT_EQ(leaves.load(), 1);
}

TEST_F(ThreadsTest, AllJoinersOfOneStatusWakeWhenItTerminates) {
  value target = kest_unit, j1 = kest_unit, j2 = kest_unit;
  kest_local_roots roots(target, j1, j2);
  target = kest_thread_new_descriptor(kest_unit);
  static value shared_target;
  shared_target = target;
  // The joiners read the descriptor from a static, which the local roots above do not cover, so it
  // needs a root of its own until both are done.
  kest_register_global_root(&shared_target);
  static std::atomic<int> started{0}, woke{0};
  auto joiner = [] {
    started++;
    kt::join(shared_target);
    woke++;
  };
  j1 = kt::spawn(joiner);
  j2 = kt::spawn(joiner);
  // A joiner counts itself before it joins, so one may not be waiting yet when the status
  // terminates. It still returns, as the event stays set.
  ASSERT_TRUE(kt::wait_in_runtime([] { return started.load() == 2; }));
  EXPECT_EQ(woke.load(), 0);
  kest_threadstatus_terminate(status_of(target));
  kt::join(j1);
  kt::join(j2);
  EXPECT_EQ(woke.load(), 2);
  kest_remove_global_root(&shared_target);
}

TEST_F(ThreadsTest, JoiningOnesOwnDescriptorRaises) {
  EXPECT_EQ(kt::protect([] { kest_thread_join(kest_thread_self(kest_unit)); }),
            "Failure(\"Thread.join: a thread cannot join itself\")");
  // The exception is raised and caught inside the thread; its text goes out through this static,
  // which is read only after the join.
  static std::string in_thread;
  value t = kt::spawn([] { in_thread = kt::protect([] { kest_thread_join(kest_thread_self(kest_unit)); }); });
  kt::join(t);
  EXPECT_EQ(in_thread, "Failure(\"Thread.join: a thread cannot join itself\")");
}

TEST_F(ThreadsTest, UnreachableStatusIsFinalizedAndItsEventFreed) {
  // Clears out what earlier code left dead, so that the counts below change by this one status:
  // one more live event after it is made, one more finalized block after the next collection.
  kest_collect();
  const uint64_t finalized = kest_gc_stats().customs_finalized;
  const intptr_t live = kest_stat_live_count();
  kest_threadstatus_new();  // dropped at once
  EXPECT_EQ(kest_stat_live_count(), live + 1);
  kest_collect();
  EXPECT_EQ(kest_gc_stats().customs_finalized, finalized + 1);
  EXPECT_EQ(kest_stat_live_count(), live);
}

TEST_F(ThreadsTest, StatusWaitedOnStaysAliveThroughTheWaitersRoot) {
  // The joiner holds the only reference to the status, in its wait's root;
  // the test keeps the raw event to end the wait. A finalized status would
  // make the trigger below a use of freed memory.
  static std::atomic<st_event> event{nullptr};
  static std::atomic<bool> joined{false};
  value joiner = kest_unit;
  kest_local_roots roots(joiner);
  joiner = kt::spawn([] {
    // A descriptor of no thread: the join waits on its status alone.
    value d = kest_thread_new_descriptor(kest_unit);
    event = event_of(kest_field(d, KEST_DESCR_STATUS));
    kest_thread_join(d);
    joined = true;
  });
  ASSERT_TRUE(kt::wait_in_runtime([] { return event.load() != nullptr; }));
  const uint64_t finalized = kest_gc_stats().customs_finalized;
  for (int i = 0; i < 3; i++) kest_collect();
  EXPECT_EQ(kest_gc_stats().customs_finalized, finalized);
  EXPECT_EQ(st_event_trigger(event.load()), 0);
  kt::join(joiner);
  EXPECT_TRUE(joined.load());
}

}  // namespace
