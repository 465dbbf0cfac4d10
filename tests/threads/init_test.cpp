// Initialization, the first thread's record and the hooks.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "thread_test_support.h"

namespace {

std::atomic<int> earlier_hook_calls{0};
void earlier_scan_hook(scanning_action, scanning_action_flags, void*, kest_domain_state*) {
  earlier_hook_calls++;
}
void sentinel_hook(void) {}

TEST(Initialize, SetsUpTheCallingDomainAndInstallsHooksOnce) {
  kest_runtime_init(nullptr);
  kest_scan_roots_hook.store(earlier_scan_hook);
  kest_thread_initialize(kest_unit);

  ASSERT_TRUE(threads_initialized.load());
  kest_thread_table& entry = thread_table[kest_state->id];
  kest_thread_t main_record = entry.active_thread;
  ASSERT_NE(main_record, nullptr);
  EXPECT_EQ(kt::key_record(), main_record);
  EXPECT_EQ(main_record->next, main_record);
  EXPECT_EQ(main_record->prev, main_record);
  EXPECT_EQ(main_record->domain_id, 0);
  EXPECT_EQ(main_record->signal_stack, nullptr);
  EXPECT_EQ(main_record->memprof, kest_memprof_main_thread(kest_state));
  EXPECT_EQ(kest_memprof_current(), main_record->memprof);

  value self = kest_thread_self(kest_unit);
  EXPECT_EQ(self, main_record->descr);
  EXPECT_EQ(kt::thread_number(self), 0);
  EXPECT_EQ(kest_field(self, KEST_DESCR_CLOSURE), kest_unit);
  EXPECT_EQ(kest_tag_of(kest_field(self, KEST_DESCR_STATUS)), (unsigned)KEST_TAG_CUSTOM);

  EXPECT_TRUE(entry.thread_lock.init);
  EXPECT_TRUE(entry.thread_lock.busy);
  EXPECT_EQ(st_masterlock_waiters(&entry.thread_lock), 0u);
  EXPECT_EQ(entry.tick_thread_running, 0);

  EXPECT_EQ(kest_scan_roots_hook.load(), kest_thread_scan_roots);
  EXPECT_EQ(prev_scan_roots_hook, earlier_scan_hook);
  EXPECT_EQ(kest_enter_blocking_section_hook, kest_thread_enter_blocking_section);
  EXPECT_EQ(kest_leave_blocking_section_hook, kest_thread_leave_blocking_section);
  EXPECT_EQ(kest_domain_external_interrupt_hook, kest_thread_interrupt_hook);
  EXPECT_EQ(kest_domain_initialize_hook, kest_thread_domain_initialize_hook);
  EXPECT_EQ(kest_domain_stop_hook, kest_thread_domain_stop_hook);
  EXPECT_EQ(kest_atfork_hook, kest_thread_reinitialize);

  // The library's hook chains to the one it replaced.
  kest_collect();
  EXPECT_GT(earlier_hook_calls.load(), 0);

  // A second call stores nothing again.
  kest_domain_stop_hook = sentinel_hook;
  const uintptr_t next_id = thread_next_id.load();
  kest_thread_initialize(kest_unit);
  EXPECT_EQ(kest_domain_stop_hook, sentinel_hook);
  EXPECT_EQ(prev_scan_roots_hook, earlier_scan_hook);
  EXPECT_EQ(kest_scan_roots_hook.load(), kest_thread_scan_roots);
  EXPECT_EQ(entry.active_thread, main_record);
  EXPECT_EQ(thread_next_id.load(), next_id);
  kest_domain_stop_hook = kest_thread_domain_stop_hook;
}

// The order in which a fork child ran the host hook the library replaced and
// the layer above's hook (0: not run).
int order = 0, earlier_host_hook_at = 0, layer_above_at = 0;
void earlier_host_hook() { earlier_host_hook_at = ++order; }
void layer_above_hook() { layer_above_at = ++order; }

// 0 when the child ran the host hook the library replaced, then the layer
// above's, each once.
int child_ran_the_chain_in_order() {
  pid_t pid = kest_fork();
  if (pid == 0) _exit(earlier_host_hook_at == 1 && layer_above_at == 2 && order == 2 ? 0 : 1);
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A layer above the library (the thread module) may set its hook before the
// library is initialized: the library puts itself into the host's chain then,
// and initialization keeps that chain rather than making a second link.
TEST(Initialize, ForkChildRunsTheHookChainBeforeAndAfterInitialization) {
  kest_runtime_init(nullptr);
  kest_atfork_hook = earlier_host_hook;
  EXPECT_EQ(kest_thread_set_fork_child_hook(layer_above_hook), nullptr);
  EXPECT_EQ(kest_atfork_hook, kest_thread_reinitialize);
  EXPECT_EQ(child_ran_the_chain_in_order(), 0);

  kest_thread_initialize(kest_unit);
  EXPECT_EQ(kest_atfork_hook, kest_thread_reinitialize);
  EXPECT_EQ(child_ran_the_chain_in_order(), 0);
  EXPECT_EQ(order, 0) << "the hooks run in the child only";
  EXPECT_EQ(kest_thread_set_fork_child_hook(nullptr), layer_above_hook);
}

std::atomic<bool> release_domain{false};
value wait_for_release(value, value) {
  kt::wait_in_runtime([] { return release_domain.load(); });
  return kest_unit;
}

TEST(Initialize, FailsWhileSeveralDomainsRunAndSucceedsLater) {
  kest_runtime_init(nullptr);
  value handle = kest_unit;
  kest_local_roots roots(handle);
  handle = kest_domain_spawn(kest_alloc_closure(wait_for_release, kest_unit));

  EXPECT_EQ(kt::protect([] { kest_thread_initialize(kest_unit); }),
            "Failure(\"kest_thread_initialize: cannot initialize Thread while several domains are running.\")");
  EXPECT_FALSE(threads_initialized.load());
  EXPECT_NE(kest_scan_roots_hook.load(), kest_thread_scan_roots);

  release_domain = true;
  EXPECT_EQ(kt::protect([&] { kest_domain_join(handle); }), "");
  ASSERT_TRUE(kt::wait_in_runtime([] { return kest_num_domains_running.load() == 1; }));

  EXPECT_EQ(kt::protect([] { kest_thread_initialize(kest_unit); }), "");
  EXPECT_TRUE(threads_initialized.load());
  EXPECT_EQ(kt::thread_number(kest_thread_self(kest_unit)), 0);
}

value initialize_under_handler(void*) { return kest_thread_initialize(kest_unit); }

// A set-up that raises leaves the library uninitialized; the retry keeps the
// table and key the first call made instead of making a second pair.
TEST(Initialize, RetryAfterAFailedSetUpMakesNoSecondTable) {
  kest_runtime_init(nullptr);
  const intptr_t before = kest_stat_live_count();
  kest_fault_inject(KEST_FAULT_HEAP, 1);  // the first thread's termination status
  value r = kest_protect(initialize_under_handler, nullptr);
  kest_fault_clear();
  ASSERT_TRUE(kest_is_exception_result(r));
  EXPECT_FALSE(threads_initialized.load());
  const intptr_t after_failure = kest_stat_live_count();
  EXPECT_EQ(after_failure, before + 1) << "only the table stays";
  kest_thread_table* table = thread_table;

  EXPECT_EQ(kt::protect([] { kest_thread_initialize(kest_unit); }), "");
  EXPECT_TRUE(threads_initialized.load());
  EXPECT_EQ(thread_table, table);
  // The record, and the event behind the main descriptor's status.
  EXPECT_EQ(kest_stat_live_count(), after_failure + 2);
}

TEST(Initialize, FailedTableAllocationIsFatal) {
  kest_runtime_init(nullptr);
  EXPECT_DEATH(
      {
        kest_fault_inject(KEST_FAULT_STAT_ALLOC, 1);
        kest_thread_initialize(kest_unit);
      },
      "kest_thread_initialize: failed to allocate thread table");
}

}  // namespace
