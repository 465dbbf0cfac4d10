// Blocking sections, yielding and the external-interrupt hook.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "thread_test_support.h"

namespace {

using kt::ThreadsTest;


// Spawns a thread and waits, holding the runtime, until it waits for it.
value spawn_waiting(std::function<void()> fn) {
  // Read before the spawn, so the new thread shows up as a count above it. Since the caller keeps
  // the runtime, a thread counted here is queued and has not begun `fn`.
  const uintptr_t before = st_masterlock_waiters(&kt::domain0_lock());
  value d = kt::spawn(std::move(fn));
  EXPECT_TRUE(kt::wait_outside([&] { return st_masterlock_waiters(&kt::domain0_lock()) > before; }));
  return d;
}


TEST_F(ThreadsTest, LeavingReinstallsExactlyTheStateSavedOnEntry) {
  value my_exn = kest_unit, t = kest_unit;
  kest_local_roots roots(my_exn, t);
  my_exn = kest_exception_new(KEST_EXN_FAILURE, kest_alloc_string("main's"));
  kest_modify_generational_global_root(&kest_state->backtrace_last_exn, my_exn);
  // 3 here against 9 in the other thread: if the state were not put back on the way in, the check
  // after the join would read 9.
  kest_state->backtrace_pos = 3;

  t = kt::spawn([] {
    // The other thread's share of the state, changed while the main one is parked.
    kest_state->backtrace_pos = 9;
    kest_modify_generational_global_root(&kest_state->backtrace_last_exn,
                                         kest_exception_new(KEST_EXN_FAILURE, kest_unit));
  });
  // Holds just the fields compared below, copied before the join in which this thread parks and
  // the other one overwrites its share.
  kest_domain_state before = {};
  before.current_stack = kest_state->current_stack;
  before.c_stack = kest_state->c_stack;
  before.local_roots = kest_state->local_roots;
  before.exn_handler = kest_state->exn_handler;
  before.external_raise = kest_state->external_raise;
  before.trap_sp_off = kest_state->trap_sp_off;
  before.trap_barrier_off = kest_state->trap_barrier_off;
  before.gc_regs = kest_state->gc_regs;

  kt::join(t);
  EXPECT_EQ(kest_state->backtrace_pos, 3);
  EXPECT_EQ(kest_state->backtrace_last_exn, my_exn);
  EXPECT_EQ(kest_state->current_stack, before.current_stack);
  EXPECT_EQ(kest_state->c_stack, before.c_stack);
  EXPECT_EQ(kest_state->local_roots, before.local_roots);
  EXPECT_EQ(kest_state->exn_handler, before.exn_handler);
  EXPECT_EQ(kest_state->external_raise, before.external_raise);
  EXPECT_EQ(kest_state->trap_sp_off, before.trap_sp_off);
  EXPECT_EQ(kest_state->trap_barrier_off, before.trap_barrier_off);
  EXPECT_EQ(kest_state->gc_regs, before.gc_regs);
  // Puts the position back to 0 so the 3 does not outlive the test.
  kest_state->backtrace_pos = 0;
}

TEST_F(ThreadsTest, YieldWithNobodyWaitingSavesNothingAndKeepsTheLock) {
  kest_thread_t main = thread_table[0].active_thread;
  main->trap_sp_off = -1234;  // a save would overwrite it
  // A yield that gave the lock up and took it back at once would still pass the lock checks below;
  // the unchanged count rules out a switch.
  const uint64_t switches = kest_switch_count(0);
  kest_thread_yield(kest_unit);
  EXPECT_EQ(main->trap_sp_off, -1234);
  EXPECT_EQ(kest_switch_count(0), switches);
  EXPECT_TRUE(kest_domain_lock_is_mine());
  EXPECT_TRUE(kt::domain0_lock().busy);
}

TEST_F(ThreadsTest, YieldLetsTheWaitingThreadRunFirst) {
  static kt::event_log log;
  value t = kest_unit;
  kest_local_roots roots(t);
  // The thread is already queued when this returns, so "before yield" comes first only because the
  // runtime has not been handed over yet.
  t = spawn_waiting([] { log.add("other runs"); });
  log.add("before yield");
  kest_thread_yield(kest_unit);
  log.add("after yield");
  kt::join(t);
  EXPECT_EQ(log.get(), (std::vector<std::string>{"before yield", "other runs", "after yield"}));
}

TEST_F(ThreadsTest, InterruptHookYieldsOnlyForAPostedRequest) {
  static std::atomic<bool> ran{false};
  value t = kest_unit;
  kest_local_roots roots(t);
  t = spawn_waiting([] { ran = true; });
  kest_thread_cleanup(kest_unit);  // no tick may post requests meanwhile

  // Clears a request that a tick may have posted before the cleanup.
  kest_state->requested_external_interrupt.store(0);
  kest_thread_interrupt_hook();
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(st_masterlock_waiters(&kt::domain0_lock()), 1u);

  // With 1 posted, the hook returns only after the waiter has run, and it takes the request back
  // to 0.
  kest_state->requested_external_interrupt.store(1);
  kest_thread_interrupt_hook();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(kest_state->requested_external_interrupt.load(), 0u);
  kt::join(t);
}

std::atomic<int> bt_calls{0};
// Starts at neither 0 nor 1, so the final check for 1 passes only if the hook stored it.
std::atomic<uintptr_t> request_after_bt_call{99};
void observing_interrupt_hook(void) {
  kest_thread_interrupt_hook();
  if (kest_bt_is_self() != 0) {
    // Stored before the count goes up: the test waits for `bt_calls` and then reads this value.
    request_after_bt_call = kest_state->requested_external_interrupt.load();
    bt_calls++;
  }
}

TEST_F(ThreadsTest, InterruptHookInTheBtThreadLeavesTheRequestPosted) {
  kest_domain_external_interrupt_hook = observing_interrupt_hook;
  {
    kest_blocking_section section;  // nobody holds the runtime: the bt thread services
    // Posted before the interrupt, so that the hook it triggers finds 1.
    kest_state->requested_external_interrupt.store(1);
    kest_interrupt_self();
    EXPECT_TRUE(kt::wait_outside([] { return bt_calls.load() > 0; }));
  }
  kest_domain_external_interrupt_hook = kest_thread_interrupt_hook;
  EXPECT_EQ(request_after_bt_call.load(), 1u);
}

std::atomic<int> handled{0};

TEST_F(ThreadsTest, SignalArrivingDuringAYieldRunsAtTheNextSafepoint) {
  value handler = kest_unit, t = kest_unit;
  kest_local_roots roots(handler, t);
  handler = kt::closure_of([](value) { handled++; });
  kest_install_signal_handler(SIGUSR1, handler);
  // Aimed at the spawned thread itself, which gets to run only once the main thread yields.
  t = spawn_waiting([] { pthread_kill(pthread_self(), SIGUSR1); });
  kest_thread_yield(kest_unit);
  kt::join(t);
  // Polls until the count is exactly 1; a handler that already ran during the yield or the join
  // counts too, while a second run would make the wait fail.
  EXPECT_TRUE(kt::wait_in_runtime([] {
    kest_poll();
    return handled.load() == 1;
  }));
  kest_remove_signal_handler(SIGUSR1);
}

}  // namespace
