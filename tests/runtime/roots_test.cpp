// What keeps a value alive: each kind of root keeps a block and everything it
// reaches through collections, unreachable blocks go, and every custom
// block's finalizer runs exactly once.
#include <set>
#include <vector>

#include "host_fixture.h"

using namespace host_test;

namespace {

// ---- one kind of root per row -------------------------------------------
struct root_kind {
  const char* name;
  void (*hold)(value v);
  value (*held)();
  void (*release)();
};

kest_root_frame held_frame;
value held_in_frame = kest_unit;

value held_global = kest_unit;

value held_by_hook = kest_unit;
kest_scan_roots_hook_fn previous_hook = nullptr;
void scan_held_by_hook(scanning_action action, scanning_action_flags flags, void* data,
                       kest_domain_state* state) {
  if (state->id == 0 && kest_is_block(held_by_hook)) action(data, held_by_hook, &held_by_hook);
  if (previous_hook != nullptr) previous_hook(action, flags, data, state);
}

const root_kind root_kinds[] = {
    {"LocalRootFrame",
     [](value v) {
       held_in_frame = v;
       held_frame = kest_root_frame{nullptr, 1, {&held_in_frame}};
       kest_push_root_frame(&held_frame);
     },
     [] { return held_in_frame; },
     [] {
       kest_pop_root_frame(&held_frame);
       held_in_frame = kest_unit;
     }},
    {"LanguageStack", [](value v) { kest_stack_push(v); }, [] { return kest_stack_peek(0); },
     [] { kest_stack_pop(); }},
    {"GlobalRoot",
     [](value v) {
       held_global = v;
       kest_register_global_root(&held_global);
     },
     [] { return held_global; },
     [] {
       kest_remove_global_root(&held_global);
       held_global = kest_unit;
     }},
    {"RegisterSpillArea", [](value v) { kest_gc_regs_area()[3] = v; },
     [] { return kest_gc_regs_area()[3]; }, [] { kest_gc_regs_area()[3] = kest_unit; }},
    {"ScanRootsHook",
     [](value v) {
       held_by_hook = v;
       previous_hook = kest_scan_roots_hook.exchange(scan_held_by_hook);
     },
     [] { return held_by_hook; },
     [] {
       kest_scan_roots_hook.store(previous_hook);
       held_by_hook = kest_unit;
     }},
};

// Names the row in test listings (instead of its bytes).
void PrintTo(const root_kind& row, std::ostream* os) { *os << row.name; }

class HostRoots : public HostTest, public testing::WithParamInterface<root_kind> {};

// The held block reaches a custom block and a string; a sibling custom block
// is reachable from nothing.
TEST_P(HostRoots, KeepsWhatItReachesUntilReleased) {
  const root_kind& kind = GetParam();
  constexpr int64_t kHeld = 1, kLoose = 2;
  value made = kest_unit;
  {
    value tracked = make_tracked(kHeld), text = kest_unit;
    kest_local_roots guard(tracked, text);
    text = kest_alloc_string("reachable payload");
    made = kest_alloc_3(7, tracked, text, kest_value_of_int(42));
  }
  // Held outside the guard: a frame pushed by `hold` must not sit inside it.
  kind.hold(made);
  make_tracked(kLoose);

  for (int round = 0; round < 3; round++) {
    churn(5000);
    kest_collect();
  }
  EXPECT_EQ(finalized(kLoose), 1) << "an unreachable custom block is finalized once";
  EXPECT_EQ(finalized(kHeld), 0) << kind.name << " did not keep the block alive";

  // Read back through the root itself, after the churn had a chance to reuse
  // any wrongly freed memory.
  value block = kind.held();
  ASSERT_TRUE(kest_is_block(block));
  EXPECT_EQ(kest_tag_of(block), 7u);
  EXPECT_EQ(tracked_id(kest_field(block, 0)), kHeld);
  EXPECT_EQ(string_of(kest_field(block, 1)), "reachable payload");
  EXPECT_EQ(kest_field(block, 2), kest_value_of_int(42));

  kind.release();
  kest_collect();
  EXPECT_EQ(finalized(kHeld), 1) << "a released block goes at the next collection";
  kest_collect();
  churn(5000);
  kest_collect();
  EXPECT_EQ(finalized(kHeld), 1) << "no finalizer runs twice";
  EXPECT_EQ(finalized(kLoose), 1);
}

INSTANTIATE_TEST_SUITE_P(EachKind, HostRoots, testing::ValuesIn(root_kinds),
                         [](const testing::TestParamInfo<root_kind>& info) {
                           return std::string(info.param.name);
                         });

// The collector reads every global root: a null one is refused at the call,
// not left for the next collection (in any thread) to fault on.
TEST_F(HostTest, ANullGlobalRootIsFatalAtItsRegistration) {
  EXPECT_DEATH(kest_register_global_root(nullptr),
               "kest: fatal error: kest_register_global_root: the root's address is null");
}

// ---- many blocks, exactly one finalization each ---------------------------
TEST_F(HostTest, EveryUnreachableCustomBlockIsFinalizedExactlyOnce) {
  constexpr int kBlocks = 2000;  // ids 0..kBlocks-1; the even ones are kept
  const uint64_t finalized_before = kest_gc_stats().customs_finalized;
  value keep = kest_alloc(kBlocks / 2, 0);
  kest_local_roots guard(keep);
  for (int id = 0; id < kBlocks; id++) {
    value v = make_tracked(id);
    if (id % 2 == 0) kest_modify(&kest_field(keep, id / 2), v);
  }
  kest_collect();
  kest_collect();
  for (int id = 0; id < kBlocks; id++) {
    ASSERT_EQ(finalized(id), id % 2) << "block " << id << " after the first collections";
  }
  for (int i = 0; i < kBlocks / 2; i++) ASSERT_EQ(tracked_id(kest_field(keep, i)), 2 * i);

  keep = kest_unit;
  kest_collect();
  kest_collect();
  for (int id = 0; id < kBlocks; id++) ASSERT_EQ(finalized(id), 1) << "block " << id;
  EXPECT_GE(kest_gc_stats().customs_finalized - finalized_before, (uint64_t)kBlocks);
}

// ---- the root-scanning hook sees every running domain once ----------------
std::atomic<int> hook_calls[KEST_DOMAINS_LIMIT];
std::atomic<kest_domain_state*> hook_states[KEST_DOMAINS_LIMIT];
void count_hook_calls(scanning_action, scanning_action_flags, void*, kest_domain_state* state) {
  hook_calls[state->id].fetch_add(1);
  hook_states[state->id].store(state);
}

TEST_F(HostTest, ScanRootsHookRunsOncePerRunningDomainPerCollection) {
  watchdog dog("collections with parked domains");
  gate release;
  std::atomic<kest_domain_state*> states[3] = {kest_state, nullptr, nullptr};
  std::atomic<int> started{0};
  body bodies[2];
  value handles[2] = {kest_unit, kest_unit};
  kest_local_roots guard(handles[0], handles[1]);
  for (int i = 0; i < 2; i++) {
    bodies[i] = [&, i] {
      states[i + 1].store(kest_state);
      started.fetch_add(1);
      release.wait();
      return kest_unit;
    };
    handles[i] = kest_domain_spawn(closure_of(&bodies[i]));
  }
  ASSERT_TRUE(wait_until([&] { return started.load() == 2; }));

  kest_scan_roots_hook_fn previous = kest_scan_roots_hook.exchange(count_hook_calls);
  const uint64_t before = kest_gc_stats().collections;
  kest_collect();
  kest_collect();
  const uint64_t ran = kest_gc_stats().collections - before;
  kest_scan_roots_hook.store(previous);

  EXPECT_GE(ran, 2u);
  std::set<int> ids;
  for (auto& s : states) {
    int id = s.load()->id;
    ids.insert(id);
    EXPECT_EQ(hook_calls[id].load(), (int)ran) << "domain " << id;
    EXPECT_EQ(hook_states[id].load(), s.load()) << "the hook gets the domain's own record";
  }
  EXPECT_EQ(ids.size(), 3u);
  for (int id = 0; id < KEST_DOMAINS_LIMIT; id++) {
    if (ids.count(id) == 0) {
      EXPECT_EQ(hook_calls[id].load(), 0) << "domain " << id << " is not running";
    }
  }

  release.open();
  for (value& h : handles) kest_domain_join(h);
}

// ---- a parked thread's roots, visited from the hook -----------------------
// What a thread library does for the threads that do not run: their frames,
// stack and spill area live outside the domain state and reach the collector
// only through kest_do_local_roots called from the hook.
struct parked_thread {
  value in_frame_a = kest_unit, in_frame_b = kest_unit, in_inner_frame = kest_unit;
  kest_root_frame inner{nullptr, 1, {&in_inner_frame}};
  kest_root_frame outer{&inner, 2, {&in_frame_a, &in_frame_b}};
  kest_stack* stack = nullptr;
  value gc_regs[KEST_GC_REGS_SLOTS];
};
parked_thread* parked = nullptr;

void scan_parked(scanning_action action, scanning_action_flags flags, void* data,
                 kest_domain_state* state) {
  if (state->id == 0 && parked != nullptr)
    kest_do_local_roots(action, flags, data, &parked->outer, parked->stack, parked->gc_regs);
}

struct visit_log {
  std::vector<std::pair<value, value*>> visits;
};
void log_visit(void* data, value v, value* field) {
  ((visit_log*)data)->visits.emplace_back(v, field);
}

TEST_F(HostTest, ParkedThreadRootsReachTheCollectorThroughTheHook) {
  parked_thread p;
  for (value& r : p.gc_regs) r = kest_unit;
  p.stack = kest_alloc_main_stack(kest_get_init_stack_wsize());
  ASSERT_NE(p.stack, nullptr);
  ASSERT_GE(p.stack->wsize, 4);
  for (intptr_t i = 0; i < p.stack->wsize; i++) p.stack->slots[i] = kest_unit;

  // Ids: 10..12 frames, 13..14 live stack slots, 15 a stack slot above sp
  // (dead), 16 spill area.
  p.in_frame_a = make_tracked(10);
  parked = &p;  // from here on the hook keeps whatever is stored in p
  kest_scan_roots_hook_fn previous = kest_scan_roots_hook.exchange(scan_parked);
  p.in_frame_b = make_tracked(11);
  p.in_inner_frame = make_tracked(12);
  p.stack->slots[0] = make_tracked(13);
  p.stack->slots[1] = make_tracked(14);
  p.stack->sp = 2;
  p.stack->slots[2] = make_tracked(15);
  p.gc_regs[5] = make_tracked(16);

  // kest_do_local_roots reports exactly the block-holding fields.
  visit_log log;
  kest_do_local_roots(log_visit, 0, &log, &p.outer, p.stack, p.gc_regs);
  std::set<value*> fields;
  for (auto& [v, field] : log.visits) {
    EXPECT_EQ(v, *field);
    if (kest_is_block(v)) fields.insert(field);
  }
  std::set<value*> expected = {&p.in_frame_a, &p.in_frame_b, &p.in_inner_frame,
                               &p.stack->slots[0], &p.stack->slots[1], &p.gc_regs[5]};
  EXPECT_EQ(fields, expected);

  churn(5000);
  kest_collect();
  kest_collect();
  for (int id : {10, 11, 12, 13, 14, 16}) EXPECT_EQ(finalized(id), 0) << "id " << id;
  EXPECT_EQ(finalized(15), 1) << "a slot above the stack pointer is not a root";
  EXPECT_EQ(tracked_id(p.in_inner_frame), 12);
  EXPECT_EQ(tracked_id(p.stack->slots[1]), 14);

  kest_scan_roots_hook.store(previous);
  parked = nullptr;
  kest_collect();
  for (int id : {10, 11, 12, 13, 14, 16}) EXPECT_EQ(finalized(id), 1) << "id " << id;
  kest_free_stack(p.stack);
}

// ---- the threshold starts collections on its own ------------------------
class HostSmallThreshold : public HostParamsTest {
 protected:
  void adjust(kest_runtime_params& p) override { p.gc_threshold_words = 20000; }
};

// The allocations that take values keep them alive across the collection
// they may run, so a caller may pass a value it holds nowhere else: each
// value here is held by no root but the call's, with a collection at every
// allocation.
class HostCollectingAlways : public HostParamsTest {
 protected:
  void adjust(kest_runtime_params& p) override { p.gc_threshold_words = 1; }
};

value identity(value, value v) { return v; }

TEST_F(HostCollectingAlways, AllocationsKeepTheValuesTheyAreGiven) {
  const struct {
    const char* call;
    value (*make)(value fresh);  // a block holding `fresh` in field `field`
    uintptr_t field;
  } cases[] = {
      {"kest_alloc_1", [](value v) { return kest_alloc_1(0, v); }, 0},
      {"kest_alloc_2", [](value v) { return kest_alloc_2(0, kest_unit, v); }, 1},
      {"kest_alloc_3", [](value v) { return kest_alloc_3(0, v, kest_unit, v); }, 2},
      {"kest_alloc_closure", [](value v) { return kest_alloc_closure(identity, v); }, 1},
  };
  int64_t id = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    value block = c.make(make_tracked(++id));  // the tracked block: in a register only
    kest_local_roots guard(block);
    churn(10);
    EXPECT_EQ(finalized(id), 0) << "the value was freed under the allocation that took it";
    EXPECT_EQ(tracked_id(kest_field(block, c.field)), id);
  }
}

TEST_F(HostSmallThreshold, AllocationPastTheThresholdCollects) {
  value kept = make_tracked(1);
  kest_local_roots guard(kept);
  const uint64_t before = kest_gc_stats().collections;
  for (int i = 0; i < 200; i++) {
    make_tracked(100 + i);
    churn(500);
  }
  EXPECT_GE(kest_gc_stats().collections - before, 2u) << "no collection without kest_collect";
  EXPECT_EQ(finalized(1), 0);
  EXPECT_EQ(tracked_id(kept), 1);
  int gone = 0;
  for (int i = 0; i < 200; i++) {
    EXPECT_LE(finalized(100 + i), 1);
    gone += finalized(100 + i);
  }
  EXPECT_GT(gone, 0) << "collections triggered by allocation free garbage too";
}

}  // namespace
