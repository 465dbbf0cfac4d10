// Thread records, the ring, state switching and root scanning.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "thread_test_support.h"

namespace {

using kt::ThreadsTest;

kest_thread_t first_thread_record() { return thread_table[0].active_thread; }

// Makes `th` the running record of the calling thread, parking the current
// one's state (as a switch does).
void switch_to(kest_thread_t th) {
  save_runtime_state();
  set_caller_record(th);
  restore_runtime_state(th);
}

// What a new record gives its thread: a place in the ring right after the
// active record, linked both ways, and, once installed, a state of its own:
// language code runs on a stack no other record shares, what it roots
// survives a collection that scans the parked records, a raise is caught, and
// the record it replaced gets its state back untouched. Freeing the records
// gives back everything they took.
TEST_F(ThreadsTest, NewRecordRunsCodeOnAStateOfItsOwn) {
  const intptr_t live = kest_stat_live_count();
  kest_thread_t a = first_thread_record();
  kest_thread_t r1 = thread_alloc_and_add();
  kest_thread_t r2 = thread_alloc_and_add();
  ASSERT_NE(r1, nullptr);
  ASSERT_NE(r2, nullptr);
  using ring = std::vector<kest_thread_t>;
  EXPECT_EQ((ring{a->next, a->next->next, a->next->next->next}), (ring{r2, r1, a}));
  EXPECT_EQ((ring{a->prev, a->prev->prev, a->prev->prev->prev}), (ring{r1, r2, a}));
  EXPECT_EQ(thread_table[0].active_thread, a);

  kest_stack* main_stack = kest_state->current_stack;
  const intptr_t main_depth = main_stack->sp;
  switch_to(r1);
  EXPECT_EQ(thread_table[0].active_thread, r1);
  static kest_stack* ran_on;
  static bool kept_its_root;
  value r = kest_callback_exn(kt::closure_of([] {
                                ran_on = kest_state->current_stack;
                                value kept = kest_alloc_string("rooted on the new record");
                                kest_local_roots roots(kept);
                                kest_collect();
                                kept_its_root = std::string(kest_string_bytes(kept)) == "rooted on the new record";
                                kest_failwith("raised on the new record");
                              }),
                              kest_unit);
  ASSERT_TRUE(kest_is_exception_result(r));
  EXPECT_EQ(ran_on, r1->current_stack);
  EXPECT_NE(ran_on, main_stack);
  EXPECT_TRUE(kept_its_root);

  // The other new record's stack is its own, and empty.
  switch_to(r2);
  EXPECT_NE(kest_state->current_stack, ran_on);
  EXPECT_EQ(kest_state->current_stack->sp, 0);

  switch_to(a);
  EXPECT_EQ(kest_state->current_stack, main_stack);
  EXPECT_EQ(main_stack->sp, main_depth);
  kest_thread_remove_and_free(r1);
  kest_thread_remove_and_free(r2);
  EXPECT_EQ(kt::ring_size(0), 1);
  EXPECT_EQ((ring{a->next, a->prev}), (ring{a, a}));
  EXPECT_EQ(kest_stat_live_count(), live);
}

// Two threads, each parked in turn deep inside its own handler and local
// roots, with a backtrace of its own, while the other runs, raises, allocates
// and collects: each gets its whole state back. A raise after its turn comes
// back is caught by its own handler, its local-root frames pop in order with
// what they root intact, its last backtrace is its own, and what the other
// allocated is not counted to it.
namespace interleaved {
std::atomic<int> turn{0};
struct outcome {
  int raise_line = 0;
  std::string caught, backtrace, kept;
  uint64_t words_while_parked = 1;
};
outcome outcomes[2];

void take_turn(int t) { EXPECT_TRUE(kt::wait_in_runtime([t] { return turn.load() == t; })); }

// Thread `me` (0 or 1) runs at turns me and me + 2.
void run(int me) {
  outcome& o = outcomes[me];
  take_turn(me);
  value kept = kest_alloc_string(me == 0 ? "kept by the first" : "kept by the second");
  kest_local_roots roots(kept);
  // Each raises at a line of its own, which its backtrace names; the second
  // raises its exception again, so that its backtrace is two entries long.
  if (me == 0) {
    kt::protect([&] { o.raise_line = __LINE__, kest_failwith("the first's own"); });
  } else {
    kt::protect([&] {
      value r = kest_callback_exn(
          kt::closure_of([&] { o.raise_line = __LINE__, kest_failwith("the second's own"); }), kest_unit);
      kest_raise(kest_exception_of_result(r));
    });
  }
  o.caught = kt::protect([&] {
    const uint64_t words = kest_memprof_words(caller_record()->memprof);
    turn = me + 1;
    take_turn(me + 2);
    o.words_while_parked = kest_memprof_words(caller_record()->memprof) - words;
    testing::internal::CaptureStderr();
    kest_print_exception_backtrace();
    o.backtrace = testing::internal::GetCapturedStderr();
    // Counted to this thread only: the other is parked.
    for (int i = 0; i < 100; i++) kest_alloc_string("allocated while the other is parked");
    kest_collect();
    kest_failwith("raised after the turn came back");
  });
  o.kept = kest_string_bytes(kept);
  turn = me + 3;
}
}  // namespace interleaved

TEST_F(ThreadsTest, ParkedThreadsGetTheirWholeStateBackWhileOthersRun) {
  using namespace interleaved;
  kest_record_backtrace(1);
  value first = kest_unit, second = kest_unit;
  kest_local_roots roots(first, second);
  first = kt::spawn([] { run(0); });
  second = kt::spawn([] { run(1); });
  kt::join(first);
  kt::join(second);
  for (int me : {0, 1}) {
    const outcome& o = outcomes[me];
    EXPECT_EQ(o.caught, "Failure(\"raised after the turn came back\")") << me;
    EXPECT_EQ(o.kept, me == 0 ? "kept by the first" : "kept by the second");
    EXPECT_EQ(o.backtrace.rfind("Raised in", 0), 0u) << o.backtrace;
    EXPECT_NE(o.backtrace.find(":" + std::to_string(o.raise_line) + ")"), std::string::npos) << o.backtrace;
    EXPECT_EQ(std::count(o.backtrace.begin(), o.backtrace.end(), '\n'), me == 0 ? 1 : 2) << o.backtrace;
    EXPECT_EQ(o.backtrace.find(":" + std::to_string(outcomes[1 - me].raise_line) + ")"), std::string::npos)
        << o.backtrace;
    EXPECT_EQ(o.words_while_parked, 0u) << me;
  }
}

// Records every root the scanner reports.
struct Seen {
  std::vector<std::pair<value, value*>> roots;
};
void record_root(void* data, value v, value* field) { ((Seen*)data)->roots.push_back({v, field}); }
std::atomic<int> chained{0};
void chained_hook(scanning_action, scanning_action_flags, void*, kest_domain_state*) { chained++; }

bool saw(const Seen& seen, value* field) {
  for (auto& r : seen.roots)
    if (r.second == field) return true;
  return false;
}
bool saw_value(const Seen& seen, value v) {
  for (auto& r : seen.roots)
    if (r.first == v) return true;
  return false;
}

TEST_F(ThreadsTest, ScanVisitsParkedRecordsOfTheGivenDomainThenChains) {
  value parked_descr = kest_unit, on_stack = kest_unit, last_exn = kest_unit;
  kest_local_roots roots(parked_descr, on_stack, last_exn);
  parked_descr = kest_thread_new_descriptor(kest_unit);
  on_stack = kest_alloc_string("on the parked stack");
  last_exn = kest_exception_new(KEST_EXN_FAILURE, kest_unit);

  kest_thread_t with_stack = thread_alloc_and_add();
  with_stack->descr = parked_descr;
  with_stack->backtrace_last_exn = last_exn;
  with_stack->current_stack->slots[0] = on_stack;
  with_stack->current_stack->sp = 1;
  kest_thread_t no_stack = thread_alloc_and_add();
  kest_stack* real_stack = no_stack->current_stack;
  no_stack->current_stack = nullptr;

  prev_scan_roots_hook = chained_hook;
  Seen seen;
  kest_thread_scan_roots(record_root, 0, &seen, kest_state);
  kest_thread_t main = first_thread_record();
  EXPECT_TRUE(saw(seen, &main->descr));
  EXPECT_TRUE(saw(seen, &main->backtrace_last_exn));
  EXPECT_TRUE(saw(seen, &with_stack->descr));
  EXPECT_TRUE(saw(seen, &with_stack->backtrace_last_exn));
  EXPECT_TRUE(saw(seen, &no_stack->descr));
  EXPECT_TRUE(saw_value(seen, on_stack));
  EXPECT_TRUE(saw_value(seen, last_exn));
  EXPECT_EQ(chained.load(), 1);
  // Each record once: two fields each, and one stack slot.
  EXPECT_EQ(seen.roots.size(), 3u * 2u + 1u);

  // A domain with no active record only chains.
  kest_domain_state other{};
  other.id = 5;
  Seen none;
  kest_thread_scan_roots(record_root, 0, &none, &other);
  EXPECT_TRUE(none.roots.empty());
  EXPECT_EQ(chained.load(), 2);
  prev_scan_roots_hook = nullptr;

  // The collector keeps what only the parked stack holds.
  on_stack = kest_unit;
  const uint64_t finalized = kest_gc_stats().customs_finalized;
  value status_only_parked = kest_threadstatus_new();
  with_stack->current_stack->slots[0] = status_only_parked;
  kest_collect();
  EXPECT_EQ(kest_gc_stats().customs_finalized, finalized);
  with_stack->current_stack->sp = 0;
  kest_collect();
  EXPECT_EQ(kest_gc_stats().customs_finalized, finalized + 1);

  no_stack->current_stack = real_stack;
  kest_thread_remove_and_free(no_stack);
  kest_thread_remove_and_free(with_stack);
}

TEST_F(ThreadsTest, RemovingTheActiveRecordInstallsTheNextFirst) {
  kest_thread_t main = first_thread_record();
  save_runtime_state();
  kest_thread_t r = thread_alloc_and_add();
  restore_runtime_state(r);
  set_caller_record(r);
  // r is active; removing it must install main's state before r's stack goes.
  kest_thread_remove_and_free(r);
  set_caller_record(main);
  EXPECT_EQ(thread_table[0].active_thread, main);
  EXPECT_EQ(kest_state->current_stack, main->current_stack);
  EXPECT_EQ(kest_memprof_current(), main->memprof);
  EXPECT_EQ(kt::ring_size(0), 1);
}

TEST_F(ThreadsTest, RemovingTheOnlyRecordLeavesNoActiveRecordAndStopsTheTick) {
  kest_thread_t main = first_thread_record();
  save_runtime_state();
  kest_thread_t r = thread_alloc_and_add();
  // A ring of r alone, with the first thread's record set aside for the test.
  main->next = main->prev = main;
  r->next = r->prev = r;
  restore_runtime_state(r);
  set_caller_record(r);
  ASSERT_EQ(create_tick_thread(), 0);

  kest_thread_remove_and_free(r);
  EXPECT_EQ(thread_table[0].active_thread, nullptr);
  EXPECT_EQ(thread_table[0].tick_thread_running, 0);
  EXPECT_EQ(kt::ring_size(0), 0);

  set_caller_record(main);
  restore_runtime_state(main);
}

TEST_F(ThreadsTest, FailedAllocationInNewInfoLeavesNothingBehind) {
  struct Case {
    kest_fault_site site;
    const char* what;
  };
  for (Case c : {Case{KEST_FAULT_STAT_ALLOC, "record"}, Case{KEST_FAULT_STACK, "stack"},
                 Case{KEST_FAULT_MEMPROF, "profiler state"}}) {
    const intptr_t live = kest_stat_live_count();
    kest_fault_inject(c.site, 1);
    EXPECT_EQ(kest_thread_new_info(), nullptr) << c.what;
    kest_fault_clear();
    EXPECT_EQ(kest_stat_live_count(), live) << c.what;
    EXPECT_EQ(kt::ring_size(0), 1) << c.what;
  }
  kest_fault_inject(KEST_FAULT_STACK, 1);
  EXPECT_EQ(thread_alloc_and_add(), nullptr);
  kest_fault_clear();
  EXPECT_EQ(kt::ring_size(0), 1);
}

}  // namespace
