// Stop-the-world collections among four domains: one sits in a long blocking
// section (its bt thread must take part for it), the others run language
// code, or spawn and stop domains, while collections go on.
#include "host_fixture.h"

using namespace host_test;

namespace {

// A domain that roots a tracked block, leaves a sibling unreachable, then
// blocks until `release` opens; it returns the id it still reads.
struct sleeper {
  sleeper(int64_t kept, int64_t loose) : kept_id(kept), loose_id(loose) {}
  int64_t kept_id, loose_id;
  gate release;
  std::atomic<bool> blocked{false};
  body run = [this] {
    value kept = make_tracked(kept_id);
    kest_local_roots guard(kept);
    make_tracked(loose_id);
    {
      kest_blocking_section outside;
      blocked.store(true);
      release.wait_unbound();
    }
    churn(1000);
    return kest_value_of_int(tracked_id(kept));
  };
};

// A domain running language code: allocates and polls until told to stop.
struct mutator {
  explicit mutator(int64_t kept) : kept_id(kept) {}
  int64_t kept_id;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  body run = [this] {
    value kept = make_tracked(kept_id);
    kest_local_roots guard(kept);
    while (!stop.load()) {
      churn(50);
      kest_poll();
      rounds.fetch_add(1);
    }
    return kest_value_of_int(tracked_id(kept));
  };
};

TEST_F(HostTest, CollectionCompletesWhileADomainSitsInALongBlockingSection) {
  watchdog dog("collections beside a blocked domain");
  sleeper s(1, 2);
  mutator m1(3), m2(4);
  value hs = kest_domain_spawn(closure_of(&s.run)), h1 = kest_unit, h2 = kest_unit;
  kest_local_roots guard(hs, h1, h2);
  h1 = kest_domain_spawn(closure_of(&m1.run));
  h2 = kest_domain_spawn(closure_of(&m2.run));
  ASSERT_TRUE(wait_until([&] { return s.blocked.load() && m1.rounds > 0 && m2.rounds > 0; }));
  EXPECT_EQ(kest_num_domains_running.load(), 4);

  const uint64_t before = kest_gc_stats().collections;
  for (int i = 0; i < 20; i++) {
    kest_collect();
    churn(200);
  }
  EXPECT_GE(kest_gc_stats().collections - before, 20u);
  // The blocked domain's frame was scanned although its thread never reached
  // a safepoint; its loose block was swept.
  EXPECT_EQ(finalized(1), 0);
  EXPECT_EQ(finalized(2), 1);
  EXPECT_FALSE(s.release.opened());

  m1.stop = true;
  m2.stop = true;
  s.release.open();
  EXPECT_EQ(kest_domain_join(hs), kest_value_of_int(1));
  EXPECT_EQ(kest_domain_join(h1), kest_value_of_int(3));
  EXPECT_EQ(kest_domain_join(h2), kest_value_of_int(4));
  kest_collect();
  for (int id = 1; id <= 4; id++) EXPECT_EQ(finalized(id), 1) << "id " << id;
}

// A domain that spawns and joins short-lived children in a loop; each child
// leaves garbage and returns a block.
struct spawner {
  static constexpr int kChildren = 24;
  static constexpr int kGarbagePerChild = 10;
  static constexpr int64_t kFirstId = 1000;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  body run = [this] {
    for (int c = 0; c < kChildren; c++) {
      const int64_t base = kFirstId + c * (kGarbagePerChild + 1);
      body kid = [base] {
        for (int i = 1; i <= kGarbagePerChild; i++) make_tracked(base + i);
        churn(300);
        return make_tracked(base);
      };
      value h = kest_domain_spawn(closure_of(&kid));
      kest_local_roots guard(h);
      value r = kest_domain_join(h);
      kest_local_roots guard_result(r);
      churn(300);
      if (tracked_id(r) != base) wrong.fetch_add(1);
    }
    done.store(true);
    return kest_unit;
  };
};

TEST_F(HostTest, CollectionsGoOnWhileDomainsAreSpawnedAndStopped) {
  watchdog dog("collections beside spawning domains");
  sleeper s(1, 2);
  mutator m(3);
  spawner sp;
  value hs = kest_domain_spawn(closure_of(&s.run)), hm = kest_unit, hp = kest_unit;
  kest_local_roots guard(hs, hm, hp);
  hm = kest_domain_spawn(closure_of(&m.run));
  ASSERT_TRUE(wait_until([&] { return s.blocked.load(); }));
  hp = kest_domain_spawn(closure_of(&sp.run));

  uint64_t collections = 0;
  auto limit = std::chrono::steady_clock::now() + kDeadline;
  while (!sp.done.load() && std::chrono::steady_clock::now() < limit) {
    kest_collect();
    churn(100);
    collections++;
  }
  ASSERT_TRUE(sp.done.load()) << "the spawner did not finish beside the collections";
  EXPECT_GT(collections, 0u);
  EXPECT_EQ(kest_domain_join(hp), kest_unit);
  EXPECT_EQ(sp.wrong.load(), 0) << "a child's result was lost";

  m.stop = true;
  s.release.open();
  EXPECT_EQ(kest_domain_join(hs), kest_value_of_int(1));
  EXPECT_EQ(kest_domain_join(hm), kest_value_of_int(3));
  kest_collect();
  kest_collect();
  for (int c = 0; c < spawner::kChildren; c++) {
    for (int i = 0; i <= spawner::kGarbagePerChild; i++) {
      int64_t id = spawner::kFirstId + c * (spawner::kGarbagePerChild + 1) + i;
      ASSERT_EQ(finalized(id), 1) << "child " << c << " block " << i;
    }
  }
  EXPECT_EQ(finalized(1), 1);
  EXPECT_EQ(finalized(2), 1);
  EXPECT_EQ(finalized(3), 1);
}

}  // namespace
