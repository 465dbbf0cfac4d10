// Duration histograms: bucket bounds, copies for readers, percentiles.
#include "st_histogram.h"

#include <errno.h>

using namespace st_histogram_detail;

uint64_t st_histogram_lower_ns(int bucket) { return bucket <= 0 ? 0 : TABLES.lower[bucket - 1]; }

uint64_t st_histogram_upper_ns(int bucket) { return bucket >= BOUNDS ? UINT64_MAX : TABLES.lower[bucket]; }

void st_histogram_copy_out(const st_histogram& h, kest_thread_histogram* out) {
  out->count = 0;
  for (int i = 0; i < ST_HISTOGRAM_BUCKETS; i++) {
    out->buckets[i] = h.buckets[i].load(std::memory_order_relaxed);
    out->count += out->buckets[i];
  }
  out->max_ns = h.max_ns.load(std::memory_order_relaxed);
}

void st_histogram_clear(st_histogram& h) {
  for (std::atomic<uint64_t>& b : h.buckets) b.store(0, std::memory_order_relaxed);
  h.max_ns.store(0, std::memory_order_relaxed);
}

int kest_thread_histogram_percentile(const kest_thread_histogram* h, double fraction, uint64_t* out_ns) {
  // Written so that a NaN fails too.
  if (h == nullptr || out_ns == nullptr || !(fraction >= 0 && fraction <= 1)) return EINVAL;
  *out_ns = 0;
  if (h->count == 0) return 0;
  // The rank of the sample sought, from 1: the smallest that at least
  // `fraction` of the samples do not exceed.
  uint64_t rank = (uint64_t)(fraction * (double)h->count);
  if ((double)rank < fraction * (double)h->count) rank++;
  if (rank == 0) rank = 1;
  uint64_t seen = 0;
  for (int i = 0; i < ST_HISTOGRAM_BUCKETS; i++) {
    seen += h->buckets[i];
    if (seen < rank) continue;
    // The bucket's upper bound, or the largest sample if smaller: the
    // figure is never below the true percentile, and never above the max.
    const uint64_t upper = st_histogram_upper_ns(i);
    *out_ns = upper < h->max_ns ? upper : h->max_ns;
    return 0;
  }
  // The counts were copied while samples were being added: the largest.
  *out_ns = h->max_ns;
  return 0;
}

uint64_t kest_thread_histogram_bucket_lower_ns(int bucket) {
  if (bucket < 0 || bucket >= ST_HISTOGRAM_BUCKETS) return UINT64_MAX;
  return st_histogram_lower_ns(bucket);
}
