// The sweep runs in parallel: each participant of a collection sweeps its own
// domain's blocks once the leader has marked. A block owned by one domain but
// reachable only from another must survive its owner's sweep; finalizers still
// run exactly once, in the collecting thread.
#include <pthread.h>

#include "host_fixture.h"

using namespace host_test;

namespace {

// Small enough that every domain's allocations start collections of their
// own, so that several leaders compete with the main thread's kest_collect.
class SweepTest : public HostParamsTest {
 protected:
  void adjust(kest_runtime_params& p) override { p.gc_threshold_words = 20000; }
};

constexpr int kDomains = 3;
constexpr int kShared = 200;         // blocks each domain hands to its neighbour
constexpr int kGarbagePerDomain = 1000;
constexpr int64_t shared_id(int domain, int k) { return 1 + domain * kShared + k; }
constexpr int64_t garbage_id(int domain, int n) { return 2000 + domain * kGarbagePerDomain + n; }
static_assert(garbage_id(kDomains, 0) <= kTrackedIds);

// Domain i makes kShared tracked blocks, publishes them and drops its own
// reference; it then keeps domain i+1's blocks alive and checks them while it
// allocates garbage (finalizable too) that starts collections.
struct ring {
  value mailbox = kest_unit;  // a global root: one published array per domain
  std::atomic<int> published{0}, taken{0};
  std::atomic<bool> stop{false};
  std::atomic<int> garbage_made[kDomains] = {};
};

struct ring_member {
  ring* r;
  int i;
  body run = [this] {
    value mine = kest_alloc(kShared, 0);
    {
      kest_local_roots guard(mine);
      for (int k = 0; k < kShared; k++) kest_modify(&kest_field(mine, k), make_tracked(shared_id(i, k)));
      kest_modify(&kest_field(r->mailbox, i), mine);
    }
    r->published.fetch_add(1);
    if (!wait_until([this] { return r->published.load() == kDomains; })) return kest_value_of_int(-1);
    const int next = (i + 1) % kDomains;
    value theirs = kest_field(r->mailbox, next);
    kest_local_roots guard(theirs);
    r->taken.fetch_add(1);
    int wrong = 0, made = 0;
    while (!r->stop.load()) {
      if (made < kGarbagePerDomain) make_tracked(garbage_id(i, made++));
      r->garbage_made[i].store(made);
      churn(200);
      for (int k = 0; k < kShared; k++) {
        value b = kest_field(theirs, k);
        if (tracked_id(b) != shared_id(next, k) || finalized(shared_id(next, k)) != 0) wrong++;
      }
      kest_poll();
    }
    return kest_value_of_int(wrong);
  };
};

TEST_F(SweepTest, BlocksKeptAliveFromAnotherDomainSurviveTheirOwnersSweep) {
  watchdog dog("parallel sweeps of shared blocks");
  ring r;
  kest_register_global_root(&r.mailbox);
  r.mailbox = kest_alloc(kDomains, 0);
  ring_member members[kDomains];
  value handles = kest_alloc(kDomains, 0);
  kest_local_roots guard(handles);
  for (int i = 0; i < kDomains; i++) {
    members[i].r = &r;
    members[i].i = i;
    kest_modify(&kest_field(handles, i), kest_domain_spawn(closure_of(&members[i].run)));
  }
  ASSERT_TRUE(wait_until([&] { return r.taken.load() == kDomains; }));
  // From here on each domain's shared blocks are reachable only from the
  // next domain's stack.
  for (int i = 0; i < kDomains; i++) kest_modify(&kest_field(r.mailbox, i), kest_unit);

  const uint64_t before = kest_gc_stats().collections;
  for (int round = 0; round < 20; round++) {
    kest_collect();
    churn(100);
  }
  ASSERT_TRUE(wait_until([&] {
    for (auto& made : r.garbage_made)
      if (made.load() < 50) return false;
    return kest_gc_stats().collections - before > 40;
  })) << "the domains' own allocations started too few collections";

  // Each domain counted, while it ran, every kept block that was gone or
  // finalized. Once a keeper has stopped, the blocks it kept are garbage, and
  // the domains still running may collect them before the last join returns.
  r.stop = true;
  for (int i = 0; i < kDomains; i++)
    EXPECT_EQ(kest_domain_join(kest_field(handles, i)), kest_value_of_int(0)) << "domain " << i;

  // The shared blocks go with the domains that kept them; the garbage went
  // while they ran, each exactly once.
  kest_collect();
  for (int i = 0; i < kDomains; i++) {
    for (int k = 0; k < kShared; k++) ASSERT_EQ(finalized(shared_id(i, k)), 1) << i << "/" << k;
    for (int n = 0; n < r.garbage_made[i].load(); n++) ASSERT_EQ(finalized(garbage_id(i, n)), 1) << i << "/" << n;
  }
  kest_remove_global_root(&r.mailbox);
}

// Finalizers that note the thread they ran in.
pthread_t collecting_thread;
std::atomic<int> finalized_here{0}, finalized_elsewhere{0};

void finalize_noting_thread(value) {
  if (pthread_equal(pthread_self(), collecting_thread)) finalized_here.fetch_add(1);
  else finalized_elsewhere.fetch_add(1);
}
const kest_custom_operations noting_ops = {
    "host_test.noting", finalize_noting_thread, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST_F(HostTest, FinalizersRunInTheCollectingThreadWhicheverDomainSweptTheBlock) {
  watchdog dog("finalizers after parallel sweeps");
  constexpr int kBlocks = 100;
  collecting_thread = pthread_self();
  gate release;
  std::atomic<int> ready{0};
  std::atomic<bool> stop{false};
  // One domain waits in a blocking section (its bt thread sweeps for it), the
  // other keeps running language code (its runtime holder sweeps).
  body blocked = [&] {
    for (int i = 0; i < kBlocks; i++) kest_alloc_custom(&noting_ops, sizeof(int), 0, 1);
    ready.fetch_add(1);
    release.wait();
    return kest_unit;
  };
  body running = [&] {
    for (int i = 0; i < kBlocks; i++) kest_alloc_custom(&noting_ops, sizeof(int), 0, 1);
    ready.fetch_add(1);
    while (!stop.load()) kest_poll();
    return kest_unit;
  };
  value hb = kest_domain_spawn(closure_of(&blocked)), hr = kest_unit;
  kest_local_roots guard(hb, hr);
  hr = kest_domain_spawn(closure_of(&running));
  ASSERT_TRUE(wait_until([&] { return ready.load() == 2; }));

  kest_collect();
  EXPECT_EQ(finalized_here.load(), 2 * kBlocks);
  EXPECT_EQ(finalized_elsewhere.load(), 0);
  kest_collect();
  EXPECT_EQ(finalized_here.load(), 2 * kBlocks) << "a finalizer ran twice";

  stop = true;
  release.open();
  kest_domain_join(hb);
  kest_domain_join(hr);
}

}  // namespace
