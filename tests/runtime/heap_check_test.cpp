// The heap checking mode: a block the collector freed is marked and filled,
// and the accessors stop at it, naming the access and the address, instead of
// reading whatever reused the memory.
#include <stdlib.h>

#include "host_fixture.h"

using namespace host_test;

namespace {

// Every allocation collects, in the checking mode: a value left out of every
// root is freed by the next allocation and fails at its next use.
class HeapCheck : public HostParamsTest {
 protected:
  void adjust(kest_runtime_params& p) override {
    p.gc_threshold_words = 1;
    p.gc_check = 1;
  }
};

const char* const kFreed = ": the block at 0x[0-9a-f]+ was freed by the collector \\(a value that was not kept in a root";
const char* const kFill = ": 0xfeedfa11deadb10c is no value: it was read from a field of a block the collector had freed";

value cons(value head, value tail) { return kest_alloc_2(0, head, tail); }

intptr_t length(value list) {
  intptr_t n = 0;
  for (; list != kest_unit; list = kest_field(list, 1)) n++;
  return n;
}

// Without the mode the freed cells went back to the free list and the next
// allocations of the same size took them: the walk met a cell pointing to
// itself and never ended.
TEST_F(HeapCheck, AnUnrootedListFailsAtTheFirstReadOfAFreedCell) {
  EXPECT_DEATH(
      {
        value list = kest_unit;  // the mistake: no root names it
        for (int i = 0; i < 100; i++) list = cons(kest_value_of_int(i), list);
        value other = kest_unit;
        kest_local_roots roots(other);
        for (int i = 0; i < 100; i++) other = cons(kest_value_of_int(i), other);  // collects: the list goes
        length(list);
      },
      std::string("kest_field") + kFreed);
}

TEST_F(HeapCheck, TheSameListKeptInARootWalksWhole) {
  value list = kest_unit;
  kest_local_roots roots(list);
  for (int i = 0; i < 100; i++) list = cons(kest_value_of_int(i), list);
  churn(100);
  EXPECT_EQ(length(list), 100);
}

// A freed block, and the word its fields hold, met through each accessor.
TEST_F(HeapCheck, EveryAccessorNamesItselfAndTheAddress) {
  value freed = kest_alloc_string("gone");  // not rooted
  value cell = kest_alloc_2(0, kest_value_of_int(1), kest_unit);
  kest_collect();
  // The raw words, read past the accessors as a stale pointer's reader would.
  const value fill = ((value*)cell)[0];
  ASSERT_EQ(fill, KEST_FREED_FILL);
  const struct {
    const char* access;
    std::function<void()> use;
    const char* problem;
  } cases[] = {
      {"kest_field", [&] { kest_field(cell, 0); }, kFreed},
      {"kest_tag_of", [&] { kest_tag_of(cell); }, kFreed},
      {"kest_wosize_of", [&] { kest_wosize_of(cell); }, kFreed},
      {"kest_string_length", [&] { kest_string_length(freed); }, kFreed},
      {"kest_string_bytes", [&] { kest_string_bytes(freed); }, kFreed},
      {"kest_int_of_value", [&] { kest_int_of_value(fill); }, kFill},
      {"kest_field", [&] { kest_field(fill, 0); }, kFill},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.access);
    EXPECT_DEATH(c.use(), std::string(c.access) + c.problem);
  }
  // A freed block stored back into a root stops the next collection.
  EXPECT_DEATH(
      {
        value stale = cell;
        kest_local_roots roots(stale);
        kest_collect();
      },
      "collection: a root or a live block holds 0x[0-9a-f]+, a block freed earlier");
}

// The environment decides over the parameter, both ways; with the mode off a
// freed block is left as the allocator keeps it, unmarked.
TEST(HeapCheckMode, TheEnvironmentOverridesTheParameter) {
  const struct {
    int param;
    const char* env;  // null: unset
    bool checking;
  } cases[] = {
      {0, nullptr, false}, {1, nullptr, true}, {0, "1", true}, {1, "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "gc_check=" << c.param << " KEST_GC_CHECK=" << (c.env ? c.env : "unset"));
    auto run = [&] {
      if (c.env) setenv("KEST_GC_CHECK", c.env, 1);
      else unsetenv("KEST_GC_CHECK");
      kest_runtime_params p = kest_default_params();
      p.gc_check = c.param;
      kest_runtime_init(&p);
      value freed = kest_alloc_2(0, kest_unit, kest_unit);
      kest_collect();
      kest_tag_of(freed);
      fprintf(stderr, "read on\n");
      exit(0);
    };
    if (c.checking) EXPECT_DEATH(run(), std::string("kest_tag_of") + kFreed);
    else EXPECT_EXIT(run(), testing::ExitedWithCode(0), "read on");
  }
}

}  // namespace
