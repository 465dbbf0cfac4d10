// Fixed-size histograms of durations: log-spaced buckets from 1 us to 10 s,
// ten to a decade, updated without allocating and without a lock. Each
// thread's statistics cell keeps two (its waits for the runtime and its
// holds of it), and so does each domain's.
#pragma once

#include <atomic>
#include <cstdint>

#include "kest/threads.h"

constexpr int ST_HISTOGRAM_BUCKETS = KEST_THREAD_HISTOGRAM_BUCKETS;

// Counts only: the number of samples is their sum, read by the readers, so
// that an update is one bucket and, now and then, the maximum.
struct st_histogram {
  std::atomic<uint64_t> buckets[ST_HISTOGRAM_BUCKETS]{};
  std::atomic<uint64_t> max_ns{0};
};

namespace st_histogram_detail {
// Ten bounds to a decade, 10^(k/10) us to four digits.
constexpr uint64_t MANTISSA_NS[10] = {1000, 1259, 1585, 1995, 2512, 3162, 3981, 5012, 6310, 7943};
constexpr int BOUNDS = ST_HISTOGRAM_BUCKETS - 1;  // 1 us .. 10 s, both included
constexpr uint64_t bound(int i) {
  uint64_t scale = 1;
  for (int d = 0; d < i / 10; d++) scale *= 10;
  return MANTISSA_NS[i % 10] * scale;
}
struct tables {
  uint64_t lower[BOUNDS];  // bucket i + 1 starts at lower[i]
  uint8_t first[64];       // the bucket of 2^m
};
constexpr tables make_tables() {
  tables t{};
  for (int i = 0; i < BOUNDS; i++) t.lower[i] = bound(i);
  for (int m = 0; m < 64; m++) {
    const uint64_t v = uint64_t{1} << m;
    int b = 0;
    while (b < BOUNDS && t.lower[b] <= v) b++;
    t.first[m] = (uint8_t)b;
  }
  return t;
}
inline constexpr tables TABLES = make_tables();
static_assert(TABLES.lower[BOUNDS - 1] == 10'000'000'000ull, "the last bound is 10 s");
}  // namespace st_histogram_detail

// The bucket a duration of `ns` falls in: 0 below 1 us, the last from 10 s on.
// The power of two at or below `ns` gives the first candidate; at most three
// bounds lie within an octave (each is 1.259 times the last), so a few
// compares finish.
inline int st_histogram_bucket_of(uint64_t ns) {
  using namespace st_histogram_detail;
  if (ns == 0) return 0;
  int b = TABLES.first[63 - __builtin_clzll(ns)];
  while (b < BOUNDS && TABLES.lower[b] <= ns) b++;
  return b;
}
// The bucket's bounds: it holds durations d with lower <= d < upper (the
// first's lower is 0, the last's upper UINT64_MAX).
uint64_t st_histogram_lower_ns(int bucket);
uint64_t st_histogram_upper_ns(int bucket);

// Adds a sample. A load and a store, no locked instruction: the writers of
// one histogram take turns (the statistics say how), and readers in other
// threads want each count whole, not a consistent set (relaxed).
inline void st_histogram_add(st_histogram& h, uint64_t ns) {
  std::atomic<uint64_t>& b = h.buckets[st_histogram_bucket_of(ns)];
  b.store(b.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (ns > h.max_ns.load(std::memory_order_relaxed)) h.max_ns.store(ns, std::memory_order_relaxed);
}

void st_histogram_copy_out(const st_histogram& h, kest_thread_histogram* out);
// Empties it; its writers must not be adding meanwhile.
void st_histogram_clear(st_histogram& h);
