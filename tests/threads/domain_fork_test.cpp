// A stopping domain's threads, and the fork child.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "thread_test_support.h"

namespace {

using kt::ThreadsTest;

std::atomic<int> extra_done{0};
std::atomic<bool> key_cleared_after_stop{false};
std::atomic<int> ring_at_stop{-1};
std::atomic<bool> stop_began{false};

void observing_stop_hook(void) {
  ring_at_stop = kt::ring_size(kest_state->id);
  stop_began = true;
  kest_thread_domain_stop_hook();
  key_cleared_after_stop = kt::key_record() == nullptr;
}

value domain_with_two_threads(value, value) {
  for (int i = 0; i < 2; i++) {
    kt::spawn([] {
      kt::wait_in_runtime([] { return stop_began.load(); });
      // Give the runtime up a few times before finishing.
      for (int j = 0; j < 5; j++) {
        kest_blocking_section section;
        usleep(2000);
      }
      extra_done++;
    });
  }
  return kest_unit;  // the stop hook must wait for both
}

TEST_F(ThreadsTest, StoppingDomainWaitsForItsThreadsAndLeavesItsSlotReusable) {
  kest_domain_stop_hook = observing_stop_hook;
  value handle = kest_unit;
  kest_local_roots roots(handle);
  for (int round = 0; round < 2; round++) {  // the second reuses slot 1
    extra_done = 0;
    stop_began = false;
    key_cleared_after_stop = false;
    handle = kest_domain_spawn(kest_alloc_closure(domain_with_two_threads, kest_unit));
    EXPECT_EQ(kt::protect([&] { kest_domain_join(handle); }), "");
    EXPECT_EQ(extra_done.load(), 2) << round;
    EXPECT_EQ(ring_at_stop.load(), 3) << round;
    EXPECT_TRUE(key_cleared_after_stop.load()) << round;
    EXPECT_EQ(thread_table[1].active_thread, nullptr) << round;
    EXPECT_EQ(thread_table[1].tick_thread_running, 0) << round;
    EXPECT_TRUE(thread_table[1].thread_lock.init) << round;
  }
  kest_domain_stop_hook = kest_thread_domain_stop_hook;
}

std::atomic<bool> sleeper_back{false};
value raising_handler(value, value) { kest_failwith("raised by a handler during the stop"); }

value domain_with_a_sleeper(value, value) {
  kt::spawn([] {
    {
      kest_blocking_section section;
      usleep(200 * 1000);
    }
    sleeper_back = true;
  });
  // Recorded now; its handler raises at the stop hook's first join.
  pthread_kill(pthread_self(), SIGUSR1);
  return kest_unit;
}

// A join in the stop hook that raises must not leave the domain half
// stopped (its master lock held by a thread that is gone, its tick running,
// its ring in place): the hook joins on and raises once the domain is down.
TEST_F(ThreadsTest, StopHookWhoseJoinRaisesStillStopsTheDomain) {
  kest_set_signal_delivery(KEST_SIGNALS_TO_ANY_THREAD);  // the handler runs in domain 1's stop
  kest_install_signal_handler(SIGUSR1, kest_alloc_closure(raising_handler, kest_unit));
  value handle = kest_unit;
  kest_local_roots roots(handle);
  handle = kest_domain_spawn(kest_alloc_closure(domain_with_a_sleeper, kest_unit));
  EXPECT_EQ(kt::protect([&] { kest_domain_join(handle); }),
            "Failure(\"raised by a handler during the stop\")");
  kest_remove_signal_handler(SIGUSR1);
  EXPECT_TRUE(sleeper_back.load());
  EXPECT_EQ(kt::ring_size(1), 0);
  EXPECT_EQ(thread_table[1].active_thread, nullptr);
  EXPECT_EQ(thread_table[1].tick_thread_running, 0);
  // The slot works again.
  extra_done = 0;
  stop_began = true;
  handle = kest_domain_spawn(kest_alloc_closure(domain_with_two_threads, kest_unit));
  EXPECT_EQ(kt::protect([&] { kest_domain_join(handle); }), "");
  EXPECT_EQ(extra_done.load(), 2);
}

TEST_F(ThreadsTest, StoppingTheLastRunningDomainDoesNothing) {
  kest_thread_t main = thread_table[0].active_thread;
  kest_thread_domain_stop_hook();
  EXPECT_EQ(thread_table[0].active_thread, main);
  EXPECT_EQ(kt::key_record(), main);
  EXPECT_FALSE((*(st_event*)kest_custom_data(kest_field(main->descr, KEST_DESCR_STATUS)))->status);
}

// A thread of a stopping domain that joins the domain's first thread would
// wait for the stop hook, which waits for that thread to end: the join
// raises instead, whether it began before the stop or during it.
value first_descr = kest_unit;
std::atomic<bool> join_during_stop{false};
std::atomic<bool> joining_first{false};
std::string join_outcome;

value domain_whose_thread_joins_its_first(value, value) {
  kest_modify(&first_descr, kest_thread_self(kest_unit));
  kt::spawn([] {
    if (join_during_stop) kt::wait_in_runtime([] { return stop_began.load(); });
    joining_first = true;
    join_outcome = kt::protect([] { kest_thread_join(first_descr); });
  });
  // Let the joiner start waiting before this thread returns and the stop begins.
  kt::wait_in_runtime([] { return join_during_stop || joining_first.load(); });
  for (int i = 0; i < 5; i++) {
    kest_blocking_section section;
    usleep(1000);
  }
  return kest_unit;
}

TEST_F(ThreadsTest, JoinOfTheFirstThreadFromItsStoppingDomainRaisesInsteadOfHanging) {
  kest_register_global_root(&first_descr);
  kest_domain_stop_hook = observing_stop_hook;
  value handle = kest_unit;
  kest_local_roots roots(handle);
  for (bool during : {false, true}) {
    SCOPED_TRACE(during ? "joined during the stop" : "joined before the stop");
    join_during_stop = during;
    joining_first = false;
    stop_began = false;
    join_outcome = "not joined";
    handle = kest_domain_spawn(kest_alloc_closure(domain_whose_thread_joins_its_first, kest_unit));
    EXPECT_EQ(kt::protect([&] { kest_domain_join(handle); }), "");
    EXPECT_EQ(join_outcome,
              "Failure(\"Thread.join: the domain is stopping, and its first thread waits for this thread "
              "to end first\")");
    EXPECT_EQ(thread_table[1].active_thread, nullptr);
  }
  kest_domain_stop_hook = kest_thread_domain_stop_hook;
  kest_remove_global_root(&first_descr);
}

value stopping_main_descr = kest_unit;
std::atomic<bool> published{false};
std::atomic<bool> may_stop{false};

value domain_publishing_itself(value, value) {
  kest_modify(&stopping_main_descr, kest_thread_self(kest_unit));
  published = true;
  kt::wait_in_runtime([] { return may_stop.load(); });
  return kest_unit;
}

TEST_F(ThreadsTest, ThreadOfAnotherDomainJoiningTheStoppingThreadWakes) {
  kest_register_global_root(&stopping_main_descr);
  value handle = kest_unit, joiner = kest_unit;
  kest_local_roots roots(handle, joiner);
  handle = kest_domain_spawn(kest_alloc_closure(domain_publishing_itself, kest_unit));
  ASSERT_TRUE(kt::wait_in_runtime([] { return published.load(); }));
  static std::atomic<bool> woke{false};
  joiner = kt::spawn([] {
    kt::join(stopping_main_descr);
    woke = true;
  });
  may_stop = true;
  kt::join(joiner);
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(kt::protect([&] { kest_domain_join(handle); }), "");
  kest_remove_global_root(&stopping_main_descr);
}

// The child reports each failed check as a bit of its exit status.
enum ChildCheck {
  RING_OF_ONE = 1,
  LOCK_HELD = 2,
  NO_TICK_THREAD = 4,
  YIELD_RETURNS = 8,
  CREATE_AND_JOIN = 16,
  CLEANUP_RETURNS = 32,
  LAYER_ABOVE_ONCE_ON_A_WHOLE_LIBRARY = 64,
};

// The fork-child hook of a layer above the library: how often it ran, and
// whether the library was whole by then (the forking thread's record alone in
// the ring, the master lock held by it with nobody counted waiting, the
// domain lock held, no tick thread).
std::atomic<int> layer_above_runs{0};
std::atomic<bool> library_whole_for_layer_above{false};
kest_thread_fork_child_fn earlier_layer_above = nullptr;
void layer_above_hook() {
  if (earlier_layer_above != nullptr) earlier_layer_above();
  layer_above_runs++;
  kest_thread_table& entry = thread_table[0];
  kest_thread_t a = entry.active_thread;
  bool whole = a != nullptr && a->next == a && entry.thread_lock.busy &&
               st_masterlock_waiters(&entry.thread_lock) == 0 && kest_domain_lock_is_mine() &&
               entry.tick_thread_running == 0;
  if (st_checking) whole = whole && st_masterlock_is_mine(&entry.thread_lock);
  library_whole_for_layer_above = whole;
}

int child_checks() {
  int failed = 0;
  if (layer_above_runs.load() != 1 || !library_whole_for_layer_above.load())
    failed |= LAYER_ABOVE_ONCE_ON_A_WHOLE_LIBRARY;
  kest_thread_table& entry = thread_table[0];
  kest_thread_t a = entry.active_thread;
  if (a == nullptr || a->next != a || a->prev != a || st_tls_get(kest_thread_key) != a || caller_record() != a)
    failed |= RING_OF_ONE;
  if (!entry.thread_lock.busy || st_masterlock_waiters(&entry.thread_lock) != 0 || !kest_domain_lock_is_mine())
    failed |= LOCK_HELD;
  if (entry.tick_thread_running != 0 || entry.tick_sleeper.init) failed |= NO_TICK_THREAD;
  kest_thread_yield(kest_unit);
  if (entry.active_thread != a) failed |= YIELD_RETURNS;
#ifndef KEST_TEST_TSAN
  // ThreadSanitizer cannot follow threads made in the child of a
  // multithreaded fork: it dies on the reused thread identifiers.
  static std::atomic<bool> ran{false};
  std::string err = kt::protect([] {
    value t = kest_unit;
    kest_local_roots roots(t);
    t = kest_thread_new(kt::closure_of([] { ran = true; }));
    kest_thread_join(t);
  });
  if (!err.empty() || !ran.load() || entry.tick_thread_running != 1) failed |= CREATE_AND_JOIN;
#endif
  kest_thread_cleanup(kest_unit);
  if (entry.tick_thread_running != 0) failed |= CLEANUP_RETURNS;
  return failed;
}

TEST_F(ThreadsTest, ForkChildKeepsOnlyTheForkingThreadWithFreshLocks) {
  static std::atomic<bool> release{false}, started{false};
  value parked = kest_unit;
  kest_local_roots roots(parked);
  // Fork only once every other thread is past its start-up, so that none is
  // inside the allocator: a sanitizer's allocator lock copied in a held
  // state would hang the child.
  kt::start_settled_tick_thread();
  parked = kt::spawn([] {
    started = true;
    kt::wait_in_runtime([] { return release.load(); });
  });
  ASSERT_TRUE(kt::wait_in_runtime([] { return started.load(); }));
  ASSERT_EQ(kt::ring_size(0), 2);

  earlier_layer_above = kest_thread_set_fork_child_hook(layer_above_hook);
  pid_t pid = kest_fork();
  if (pid == 0) _exit(child_checks());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kest_thread_set_fork_child_hook(earlier_layer_above), layer_above_hook);
  EXPECT_EQ(layer_above_runs.load(), 0) << "the hook runs in the child only";
  int status = 0;
  {
    kest_blocking_section section;
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed child checks (bits): " << WEXITSTATUS(status);

  release = true;
  kt::join(parked);
  EXPECT_EQ(kt::ring_size(0), 1);
}

// A thread of the parent that waits in a join at the fork leaves the joined
// status's condition variable counting a waiter the child does not have.
// The child must still collect that status (its finalizer destroys the
// condition variable), and join and exit; the parent's threads go on.
TEST_F(ThreadsTest, ForkChildCollectsAStatusAParentThreadWaitedOn) {
  static std::atomic<bool> release{false}, joining{false};
  static value sleeper = kest_unit;
  kest_register_global_root(&sleeper);
  value joiner = kest_unit;
  kest_local_roots roots(joiner);
  kt::start_settled_tick_thread();
  sleeper = kt::spawn([] { kt::wait_in_runtime([] { return release.load(); }); });
  joiner = kt::spawn([] {
    joining = true;
    kt::join(sleeper);
  });
  ASSERT_TRUE(kt::wait_in_runtime([] { return joining.load(); }));
  // Let the joiner get from its blocking-section entry into the wait.
  for (int i = 0; i < 20; i++) {
    kest_blocking_section section;
    usleep(1000);
  }

  pid_t pid = kest_fork();
  if (pid == 0) {
    // Neither thread exists here: nothing else reaches their descriptors.
    sleeper = kest_unit;
    joiner = kest_unit;
    const uint64_t finalized = kest_gc_stats().customs_finalized;
    kest_collect();
    bool collected = kest_gc_stats().customs_finalized >= finalized + 2;
    // A status made in the child works as before.
    value fresh = kest_thread_new_descriptor(kest_unit);
    kest_local_roots fresh_root(fresh);
    kest_threadstatus_terminate(kest_field(fresh, KEST_DESCR_STATUS));
    kest_thread_join(fresh);
    _exit(collected ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = kt::wait_for_child(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  release = true;
  kt::join(joiner);
  kest_remove_global_root(&sleeper);
}

// The child of a fork has the forking thread only. When the child's last
// thread of the library ends, whatever its kind and however many domains the
// child started, the child ends as any process whose threads have all ended:
// exit status 0, with what its channels buffered written out.
int child_out[2];
std::atomic<pid_t> child{0};

// In the child, holding the runtime: the text the parent must read.
void write_unflushed() {
  close(child_out[0]);
  // The child's exit runs this (registered after the sanitizers' handlers,
  // so before them): a leak check would report what the threads the child
  // does not have, the test's main thread among them, still owned.
  atexit([] { _exit(0); });
  kest_channel* ch = kest_channel_open_fd(child_out[1]);
  kest_channel_write_string(ch, "written by the child, never flushed by it\n");
}

value domain_that_writes_later(value, value) {
  {
    kest_blocking_section section;
    usleep(20 * 1000);  // the thread that started it is gone by now, most likely
  }
  write_unflushed();
  return kest_unit;
}

// A registered native thread forks; in the child it ends, unregistering
// first or not.
void fork_from_a_registered_thread(bool unregister_in_child) {
  std::thread native([unregister_in_child] {
    if (kest_c_thread_register() != 1) return;
    kest_leave_blocking_section();
    pid_t pid = kest_fork();
    if (pid == 0) write_unflushed();
    else child = pid;
    kest_enter_blocking_section();
    if (pid != 0 || unregister_in_child) kest_c_thread_unregister();
  });
  kest_blocking_section section;
  native.join();
}

TEST_F(ThreadsTest, ForkChildEndsWithItsLastThreadOfAnyKind) {
  kt::start_settled_tick_thread();
  const struct {
    const char* name;
    std::function<void()> fork;  // in the parent's main thread, holding the runtime
  } cases[] = {
      {"a language thread", [] {
         value forker = kt::spawn([] {
           pid_t pid = kest_fork();
           if (pid == 0) write_unflushed();
           else child = pid;
         });
         kest_local_roots roots(forker);
         kt::join(forker);
       }},
      {"a language thread whose child's domain outlives it", [] {
         value forker = kt::spawn([] {
           pid_t pid = kest_fork();
           if (pid == 0) kest_domain_spawn(kest_alloc_closure(domain_that_writes_later, kest_unit));
           else child = pid;
         });
         kest_local_roots roots(forker);
         kt::join(forker);
       }},
      {"a registered thread that ends registered", [] { fork_from_a_registered_thread(false); }},
      {"a registered thread that unregisters and ends", [] { fork_from_a_registered_thread(true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(pipe(child_out), 0);
    child = 0;
    c.fork();
    close(child_out[1]);
    ASSERT_GT(child.load(), 0);
    int status = kt::wait_for_child(child);
    std::string written;
    char buf[256];
    ssize_t n;
    while ((n = read(child_out[0], buf, sizeof buf)) > 0) written.append(buf, (size_t)n);
    close(child_out[0]);
    ASSERT_TRUE(WIFEXITED(status)) << "the child did not end: " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(written, "written by the child, never flushed by it\n");
  }
}

}  // namespace
