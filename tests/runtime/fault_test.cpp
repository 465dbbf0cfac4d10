// The fault switch: each make operation fails on the chosen call, in the
// arming thread only, and works again right after.
#include "host_fixture.h"
#include "kest/fault.h"

using namespace host_test;

namespace {

// One make operation: attempt() returns true when the call failed the way
// its interface says (null, or the out-of-memory exception), and releases
// what a successful call made.
struct make_case {
  const char* name;
  kest_fault_site site;
  bool (*attempt)();
  bool callable_without_runtime;  // may run in a thread bound to no domain
};

bool raised_out_of_memory(value r) {
  return kest_is_exception_result(r) &&
         kest_exception_is(kest_exception_of_result(r), KEST_EXN_OUT_OF_MEMORY);
}
template <class F>
bool heap_attempt(F make) {
  value r = protect([&] { return make(); });
  if (!kest_is_exception_result(r)) {
    EXPECT_TRUE(kest_is_block(r));
  }
  return raised_out_of_memory(r);
}

const make_case make_cases[] = {
    {"StatAllocNoexc", KEST_FAULT_STAT_ALLOC,
     [] {
       void* p = kest_stat_alloc_noexc(64);
       kest_stat_free(p);
       return p == nullptr;
     },
     true},
    {"StatCallocNoexc", KEST_FAULT_STAT_ALLOC,
     [] {
       unsigned char* p = (unsigned char*)kest_stat_calloc_noexc(8, 16);
       bool zeroed = true;
       for (int i = 0; p != nullptr && i < 128; i++) zeroed = zeroed && p[i] == 0;
       EXPECT_TRUE(zeroed);
       kest_stat_free(p);
       return p == nullptr;
     },
     true},
    {"StatAllocRaises", KEST_FAULT_STAT_ALLOC,
     [] {
       void* p = nullptr;
       value r = protect([&] {
         p = kest_stat_alloc(64);
         return kest_unit;
       });
       kest_stat_free(p);
       return raised_out_of_memory(r);
     },
     false},
    {"MainStack", KEST_FAULT_STACK,
     [] {
       kest_stack* s = kest_alloc_main_stack(kest_get_init_stack_wsize());
       if (s != nullptr) {
         EXPECT_EQ(s->sp, 0);
       }
       kest_free_stack(s);
       return s == nullptr;
     },
     true},
    {"MemprofThread", KEST_FAULT_MEMPROF,
     [] {
       kest_memprof_thread* t = kest_memprof_new_thread(kest_state);
       kest_memprof_delete_thread(t);
       return t == nullptr;
     },
     false},
    {"SignalStack", KEST_FAULT_SIGNAL_STACK,
     [] {
       void* s = kest_init_signal_stack();
       kest_free_signal_stack(s);
       return s == nullptr;
     },
     true},
    {"HeapBlock", KEST_FAULT_HEAP,
     [] { return heap_attempt([] { return kest_alloc_3(0, kest_unit, kest_unit, kest_unit); }); },
     false},
    // The collection at the end of each case finds the table's mutex free.
    {"GlobalRoot", KEST_FAULT_GLOBAL_ROOT,
     [] {
       static value slot = kest_unit;
       value r = protect([] {
         kest_register_global_root(&slot);
         return kest_unit;
       });
       kest_remove_global_root(&slot);
       return raised_out_of_memory(r);
     },
     false},
    {"HeapString", KEST_FAULT_HEAP,
     [] { return heap_attempt([] { return kest_alloc_string("abc"); }); }, false},
    {"HeapCustom", KEST_FAULT_HEAP,
     [] { return heap_attempt([] { return make_tracked(kTrackedIds - 1); }); }, false},
};

// Names the row in test listings (instead of its bytes).
void PrintTo(const make_case& row, std::ostream* os) { *os << row.name; }

class HostFault : public HostTest, public testing::WithParamInterface<make_case> {};

TEST_P(HostFault, FailsExactlyTheArmedCall) {
  const make_case& c = GetParam();
  ASSERT_FALSE(c.attempt()) << "fails while unarmed";

  kest_fault_inject(c.site, 1);
  EXPECT_TRUE(c.attempt()) << "the next call fails";
  EXPECT_FALSE(c.attempt()) << "one failure per arming";

  kest_fault_inject(c.site, 3);
  EXPECT_FALSE(c.attempt());
  EXPECT_FALSE(c.attempt());
  EXPECT_TRUE(c.attempt()) << "the third call fails";
  EXPECT_FALSE(c.attempt());

  kest_fault_inject(c.site, 1);
  kest_fault_clear();
  EXPECT_FALSE(c.attempt()) << "clearing disarms";

  // Another site's arming leaves this one alone.
  kest_fault_site other = c.site == KEST_FAULT_HEAP ? KEST_FAULT_STACK : KEST_FAULT_HEAP;
  kest_fault_inject(other, 1);
  EXPECT_FALSE(c.attempt());
  kest_fault_clear();

  // The runtime is whole after the failures.
  value v = make_tracked(0);
  kest_local_roots guard(v);
  kest_collect();
  EXPECT_EQ(tracked_id(v), 0);
}

INSTANTIATE_TEST_SUITE_P(MakeOperations, HostFault, testing::ValuesIn(make_cases),
                         [](const testing::TestParamInfo<make_case>& info) {
                           return std::string(info.param.name);
                         });

// Background threads of the runtime must not consume an arming, so it
// belongs to the thread that made it.
TEST_F(HostTest, FaultArmingBelongsToTheArmingThread) {
  for (const make_case& c : make_cases) {
    if (!c.callable_without_runtime) continue;
    SCOPED_TRACE(c.name);
    kest_fault_inject(c.site, 1);
    bool failed_elsewhere = true;
    {
      kest_blocking_section outside;
      std::thread other([&] { failed_elsewhere = c.attempt(); });
      other.join();
    }
    EXPECT_FALSE(failed_elsewhere) << "another thread consumed the arming";
    EXPECT_TRUE(c.attempt()) << "the arming thread's call still fails";
  }
}

}  // namespace
