// Histograms of the waits for the runtime and of its holds: the buckets, the
// percentiles read from them, and what the statistics put in them.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "events_timeline.h"
#include "st_histogram.h"
#include "thread_test_support.h"

namespace {

using kt::ThreadsTest;

kest_thread_histogram copy_of(const st_histogram& h) {
  kest_thread_histogram out{};
  st_histogram_copy_out(h, &out);
  return out;
}

uint64_t percentile(const kest_thread_histogram& h, double fraction) {
  uint64_t ns = 0;
  EXPECT_EQ(kest_thread_histogram_percentile(&h, fraction, &ns), 0);
  return ns;
}

// Every bucket holds exactly its bounds' range: its lower bound, the last
// nanosecond below its upper bound, and nothing of its neighbours'.
TEST(Histogram, EveryBucketHoldsExactlyItsRange) {
  for (int b = 0; b < ST_HISTOGRAM_BUCKETS; b++) {
    const uint64_t lower = st_histogram_lower_ns(b), upper = st_histogram_upper_ns(b);
    ASSERT_LT(lower, upper) << "bucket " << b;
    EXPECT_EQ(st_histogram_bucket_of(lower), b) << "bucket " << b;
    EXPECT_EQ(st_histogram_bucket_of(upper - 1), b) << "bucket " << b;
    if (b > 0) {
      EXPECT_EQ(st_histogram_upper_ns(b - 1), lower) << "bucket " << b;
    }
    EXPECT_EQ(kest_thread_histogram_bucket_lower_ns(b), lower);
  }
  // Log-spaced, ten to a decade from 1 us to 10 s.
  const struct {
    uint64_t ns;
    int bucket;
  } cases[] = {{0, 0}, {999, 0}, {1000, 1}, {1258, 1}, {1259, 2}, {9999, 10}, {10000, 11},
               {1'000'000, 31}, {999'999'999, 60}, {1'000'000'000, 61}, {9'999'999'999, 70},
               {10'000'000'000, 71}, {UINT64_MAX, 71}};
  for (const auto& c : cases) EXPECT_EQ(st_histogram_bucket_of(c.ns), c.bucket) << c.ns << " ns";
  EXPECT_EQ(kest_thread_histogram_bucket_lower_ns(-1), UINT64_MAX);
  EXPECT_EQ(kest_thread_histogram_bucket_lower_ns(ST_HISTOGRAM_BUCKETS), UINT64_MAX);
}

// A known distribution: 900 waits of 10 us, 90 of 1 ms, 10 of 100 ms.
TEST(Histogram, PercentilesOfAKnownDistribution) {
  st_histogram samples;
  for (int i = 0; i < 1000; i++) st_histogram_add(samples, i < 900 ? 10'000 : i < 990 ? 1'000'000 : 100'000'000);
  {
    const kest_thread_histogram h = copy_of(samples);
    EXPECT_EQ(h.count, 1000u);
    EXPECT_EQ(h.max_ns, 100'000'000u);
    // Each figure is its sample's bucket's upper bound: at or above the
    // sample, less than one bucket's width (x1.26) above it.
    const struct {
      double fraction;
      uint64_t sample;
    } cases[] = {{0, 10'000}, {0.5, 10'000}, {0.9, 10'000}, {0.901, 1'000'000}, {0.99, 1'000'000},
                 {0.991, 100'000'000}, {1, 100'000'000}};
    for (const auto& c : cases) {
      const uint64_t p = percentile(h, c.fraction);
      EXPECT_GE(p, c.sample) << "fraction " << c.fraction;
      EXPECT_LT((double)p, 1.26 * (double)c.sample) << "fraction " << c.fraction;
    }
    EXPECT_EQ(percentile(h, 1), h.max_ns);  // exact: the largest sample's bucket is capped by it
  }
}

// The two end buckets have no relative bound: under 1 us a figure reads as
// at most the first bucket's bound, from 10 s on as the maximum; never below
// the truth either way.
TEST(Histogram, PercentilesInTheEndBucketsKeepTheirStatedBounds) {
  const struct {
    const char* what;
    std::vector<uint64_t> samples;
    uint64_t truth, bound;  // the true median, and the most it may read
  } cases[] = {
      {"a 1 ns median, a longer maximum", {1, 1, 1, 5'000'000}, 1, 1000},
      {"a 0 ns median", {0, 0, 0, 7}, 0, 7},
      {"a median under 1 us, the maximum under 1 us too", {300, 300, 300, 400}, 300, 400},
      {"a median from 10 s on", {11'000'000'000, 11'000'000'000, 11'000'000'000, 900'000'000'000}, 11'000'000'000,
       900'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    st_histogram samples;
    for (uint64_t ns : c.samples) st_histogram_add(samples, ns);
    const uint64_t p = percentile(copy_of(samples), 0.5);
    EXPECT_GE(p, c.truth);
    EXPECT_LE(p, c.bound);
  }
}

TEST(Histogram, EmptyHistogramsAndMisuse) {
  const kest_thread_histogram empty = copy_of(st_histogram{});
  EXPECT_EQ(empty.count, 0u);
  EXPECT_EQ(percentile(empty, 0.99), 0u);
  uint64_t ns = 0;
  for (double bad : {-0.01, 1.01, std::nan("")})
    EXPECT_EQ(kest_thread_histogram_percentile(&empty, bad, &ns), EINVAL) << bad;
  EXPECT_EQ(kest_thread_histogram_percentile(nullptr, 0.5, &ns), EINVAL);
  EXPECT_EQ(kest_thread_histogram_percentile(&empty, 0.5, nullptr), EINVAL);
}

// What the statistics put in: each thread's wait histogram is exactly the
// waits its events show (READY to RESUMED, with the same timestamps), its
// hold histogram the holds; the domain's count one sample per RESUMED of the
// domain.
TEST_F(ThreadsTest, HistogramsHoldExactlyTheWaitsAndHoldsTheEventsShow) {
  constexpr int SECTIONS = 20;
  kest_thread_enable_stats(1);
  kest_thread_histogram domain_waits_before{}, domain_holds_before{};
  ASSERT_EQ(kest_thread_get_domain_wait_histogram(0, &domain_waits_before), 0);
  ASSERT_EQ(kest_thread_get_domain_hold_histogram(0, &domain_holds_before), 0);
  kt::timeline_recorder recorder;
  value workers[3] = {kest_unit, kest_unit, kest_unit};
  kest_local_roots roots(workers[0], workers[1], workers[2]);
  // Short blocking sections, and a few spins in between, so that the three
  // contend and some waits are long.
  for (value& w : workers)
    w = kt::spawn([] {
      for (int i = 0; i < SECTIONS; i++) {
        {
          kest_blocking_section section;
        }
        if (i % 5 == 0) {
          const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
          while (std::chrono::steady_clock::now() < end) {
          }
        }
      }
    });
  for (value w : workers) kt::join(w);
  // An ending thread's last hooks run after its joiners may have woken.
  kt::wait_in_runtime([&] { return recorder.seen(KEST_THREAD_EVENT_EXITED) == 3; });
  recorder.stop();
  const std::vector<kt::recorded_event> events = recorder.events();
  kest_thread_histogram domain_waits{}, domain_holds{};
  ASSERT_EQ(kest_thread_get_domain_wait_histogram(0, &domain_waits), 0);
  ASSERT_EQ(kest_thread_get_domain_hold_histogram(0, &domain_holds), 0);
  kest_thread_enable_stats(0);

  std::map<uintptr_t, std::pair<uint64_t, uint64_t>> open;  // thread: READY's, RESUMED's time
  uint64_t domain_resumed = 0, domain_suspended = 0;
  for (const kt::recorded_event& e : events) {
    if (e.domain != 0) continue;
    if (e.kind == KEST_THREAD_EVENT_READY) open[e.thread].first = e.at;
    if (e.kind == KEST_THREAD_EVENT_RESUMED && open[e.thread].first != 0) domain_resumed++;
    if (e.kind == KEST_THREAD_EVENT_RESUMED) open[e.thread].second = e.at;
    if (e.kind == KEST_THREAD_EVENT_SUSPENDED && open[e.thread].second != 0) domain_suspended++;
  }
  EXPECT_EQ(domain_waits.count - domain_waits_before.count, domain_resumed);
  EXPECT_EQ(domain_holds.count - domain_holds_before.count, domain_suspended);

  for (value w : workers) {
    kest_thread_histogram waits{}, holds{}, expected_waits{}, expected_holds{};
    ASSERT_EQ(kest_thread_get_wait_histogram(w, &waits), 0);
    ASSERT_EQ(kest_thread_get_hold_histogram(w, &holds), 0);
    uint64_t ready = 0, resumed = 0, resumed_events = 0;
    for (const kt::recorded_event& e : kt::of_thread(events, (uintptr_t)kt::thread_number(w))) {
      if (e.kind == KEST_THREAD_EVENT_READY) ready = e.at;
      if (e.kind == KEST_THREAD_EVENT_RESUMED) {
        resumed_events++;
        expected_waits.buckets[st_histogram_bucket_of(e.at - ready)]++;
        expected_waits.max_ns = std::max(expected_waits.max_ns, e.at - ready);
        resumed = e.at;
      }
      if (e.kind == KEST_THREAD_EVENT_SUSPENDED) {
        expected_holds.buckets[st_histogram_bucket_of(e.at - resumed)]++;
        expected_holds.max_ns = std::max(expected_holds.max_ns, e.at - resumed);
      }
    }
    EXPECT_EQ(waits.count, resumed_events);
    EXPECT_EQ(resumed_events, (uint64_t)SECTIONS + 1);  // its start, then each leave
    EXPECT_EQ(waits.max_ns, expected_waits.max_ns);
    EXPECT_EQ(holds.max_ns, expected_holds.max_ns);
    for (int b = 0; b < ST_HISTOGRAM_BUCKETS; b++) {
      EXPECT_EQ(waits.buckets[b], expected_waits.buckets[b]) << "waits, bucket " << b;
      EXPECT_EQ(holds.buckets[b], expected_holds.buckets[b]) << "holds, bucket " << b;
    }
  }
  EXPECT_EQ(kest_thread_get_wait_histogram(workers[0], nullptr), EINVAL);
  kest_thread_histogram h;
  EXPECT_EQ(kest_thread_get_domain_wait_histogram(-1, &h), EINVAL);
  EXPECT_EQ(kest_thread_get_domain_hold_histogram(kest_params->max_domains, &h), EINVAL);
}

}  // namespace
