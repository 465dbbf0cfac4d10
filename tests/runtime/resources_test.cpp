// Per-thread resources a thread library makes and frees for every thread:
// stacks, signal stacks, profiler states and their switch record.
#include <signal.h>

#include "host_fixture.h"

using namespace host_test;

namespace {

TEST_F(HostTest, FreeCallsAcceptNullAndStatMemoryIsAccounted) {
  const intptr_t live = kest_stat_live_count();
  kest_stat_free(nullptr);
  kest_free_stack(nullptr);
  kest_free_signal_stack(nullptr);
  kest_free_backtrace_buffer(nullptr);
  kest_free_gc_regs_buckets(nullptr);
  kest_memprof_delete_thread(nullptr);
  void* a = kest_stat_alloc(100);
  void* b = kest_stat_calloc_noexc(3, 40);
  EXPECT_EQ(kest_stat_live_count(), live + 2);
  kest_stat_free(a);
  kest_stat_free(b);
  EXPECT_EQ(kest_stat_live_count(), live);
}

TEST_F(HostTest, MainStackHasTheRequestedSize) {
  EXPECT_EQ(kest_get_init_stack_wsize(), kest_params->init_stack_wsize);
  for (uintptr_t wsize : {uintptr_t{16}, kest_get_init_stack_wsize(), uintptr_t{100000}}) {
    kest_stack* s = kest_alloc_main_stack(wsize);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->wsize, (intptr_t)wsize);
    EXPECT_EQ(s->sp, 0);
    s->slots[wsize - 1] = kest_unit;  // the whole size is usable
    kest_free_stack(s);
  }
}

// The calling thread's alternate signal stack, or null when none is on. A
// sanitizer may have installed one of its own before the test.
void* alternate_stack() {
  stack_t current;
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) return nullptr;
  return current.ss_sp;
}

TEST_F(HostTest, SignalStackIsInstalledForItsThreadAndRemovedWhenFreed) {
  void *before = nullptr, *installed = nullptr, *after = nullptr;
  void* main_before = alternate_stack();
  bool made = false;
  std::thread t([&] {
    before = alternate_stack();
    void* s = kest_init_signal_stack();
    made = s != nullptr;
    installed = alternate_stack();
    kest_free_signal_stack(s);
    after = alternate_stack();
  });
  {
    kest_blocking_section outside;
    t.join();
  }
  ASSERT_TRUE(made);
  EXPECT_NE(installed, nullptr);
  EXPECT_NE(installed, before) << "a stack of its own is installed";
  EXPECT_NE(after, installed) << "the freed stack is no longer installed";
  EXPECT_EQ(alternate_stack(), main_before) << "other threads are left alone";
}

// The words allocated go to whichever profiler state the domain has entered
// last; every enter is counted as a switch and traced in order.
TEST_F(HostTest, ProfilerStatesTakeTheWordsAllocatedWhileCurrentAndRecordSwitches) {
  kest_memprof_thread* main_state = kest_memprof_main_thread(kest_state);
  ASSERT_NE(main_state, nullptr);
  EXPECT_EQ(kest_memprof_current(), main_state);
  kest_memprof_thread* other = kest_memprof_new_thread(kest_state);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(kest_memprof_serial(other), kest_memprof_serial(main_state));

  kest_switch_trace_start(16);
  const uint64_t switches = kest_switch_count(0);
  const uint64_t main_words = kest_memprof_words(main_state);

  kest_memprof_enter_thread(other);
  EXPECT_EQ(kest_memprof_current(), other);
  for (int i = 0; i < 10; i++) kest_alloc_3(0, kest_unit, kest_unit, kest_unit);
  const uint64_t other_words = kest_memprof_words(other);
  EXPECT_GE(other_words, 30u) << "ten 3-field blocks";
  EXPECT_LE(other_words, 60u);
  EXPECT_EQ(kest_memprof_words(main_state), main_words);

  kest_memprof_enter_thread(main_state);
  kest_alloc_3(0, kest_unit, kest_unit, kest_unit);
  EXPECT_EQ(kest_memprof_words(other), other_words);
  EXPECT_GE(kest_memprof_words(main_state), main_words + 3);

  EXPECT_EQ(kest_switch_count(0), switches + 2);
  kest_switch_event trace[16];
  ASSERT_EQ(kest_switch_trace_read(0, trace, 16), 2u);
  EXPECT_EQ(trace[0].thread_serial, kest_memprof_serial(other));
  EXPECT_EQ(trace[1].thread_serial, kest_memprof_serial(main_state));
  EXPECT_LE(trace[0].time_ns, trace[1].time_ns);
  kest_memprof_delete_thread(other);

  // A restarted trace starts empty and stays within its capacity; the count
  // goes on regardless.
  kest_switch_trace_start(2);
  EXPECT_EQ(kest_switch_trace_read(0, trace, 16), 0u);
  kest_memprof_thread* states[3] = {kest_memprof_new_thread(kest_state),
                                    kest_memprof_new_thread(kest_state), main_state};
  for (kest_memprof_thread* s : states) kest_memprof_enter_thread(s);
  EXPECT_EQ(kest_switch_trace_read(0, trace, 16), 2u);
  EXPECT_EQ(kest_switch_count(0), switches + 5);
  kest_switch_trace_start(0);
  kest_memprof_delete_thread(states[0]);
  kest_memprof_delete_thread(states[1]);
}

}  // namespace

// A trace that cannot be made leaves the previous one working.
TEST_F(HostTest, FailedSwitchTraceStartKeepsTheOldTrace) {
  watchdog dog("switch trace after a failed start");
  kest_switch_trace_start(16);
  value r = protect([] {
    kest_switch_trace_start(SIZE_MAX / 4);
    return kest_unit;
  });
  EXPECT_TRUE(kest_exception_is(exception_of(r), KEST_EXN_OUT_OF_MEMORY));
  kest_memprof_enter_thread(kest_memprof_current());  // what every switch does
  kest_switch_event events[16];
  EXPECT_EQ(kest_switch_trace_read(0, events, 16), 1u);
}
