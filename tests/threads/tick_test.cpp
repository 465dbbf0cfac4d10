// The tick thread: lazy start, interrupt requests, signal mask, stop and
// restart.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "thread_test_support.h"

namespace {

using kt::ThreadsTest;

// Returned by reference, so each use reads the live entry and sees what create and cleanup have
// just changed in it.
kest_thread_table& entry0() { return thread_table[0]; }

TEST_F(ThreadsTest, TickThreadPostsRequestsUntilCleanupAndCanRestart) {
  ASSERT_EQ(create_tick_thread(), 0);
  ASSERT_EQ(entry0().tick_thread_running, 1);
  // Kept to show that the second create leaves the same thread in place; a return of 0 alone would
  // not tell the two apart.
  const pthread_t first = entry0().tick_thread_id;
  EXPECT_EQ(create_tick_thread(), 0);  // already running: nothing started
  EXPECT_TRUE(pthread_equal(entry0().tick_thread_id, first));

  // The main thread never reaches a safepoint here, so requests stay posted
  // until it clears them.
  for (int i = 0; i < 3; i++) {
    // Cleared on each pass, so the 1 awaited next must be a fresh post. Three passes show that the
    // thread keeps posting, not just once at its start.
    kest_state->requested_external_interrupt.store(0);
    EXPECT_TRUE(kt::wait_outside([] { return kest_state->requested_external_interrupt.load() == 1; }));
  }

  kest_thread_cleanup(kest_unit);
  EXPECT_EQ(entry0().tick_thread_running, 0);
  kest_thread_cleanup(kest_unit);  // nothing to stop
  EXPECT_EQ(entry0().tick_thread_running, 0);

  // After the join, at most one last request was posted; then none.
  kest_state->requested_external_interrupt.store(0);
  ASSERT_EQ(create_tick_thread(), 0);
  EXPECT_EQ(entry0().tick_thread_running, 1);
  EXPECT_TRUE(kt::wait_outside([] { return kest_state->requested_external_interrupt.load() == 1; }));
}

// The SigBlk mask of the thread named `name` other than the caller, or "".
std::string blocked_mask_of_thread_named(const std::string& name) {
  std::string found;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = readdir(dir)) {
    // Skips "." and "..", on which std::stoi would throw, and the calling thread itself.
    if (e->d_name[0] == '.' || std::stoi(e->d_name) == gettid()) continue;
    // A thread may end between readdir and this open; the stream then fails, no line is read and
    // its name stays empty, matching no real name.
    std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line, thread_name, mask;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) thread_name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("SigBlk:", 0) == 0) mask = line.substr(line.find_first_not_of(" \t", 7));
    }
    if (thread_name == name) found = mask;
  }
  closedir(dir);
  return found;
}

TEST_F(ThreadsTest, TickThreadBlocksEverySignalAndTheCallerKeepsItsMask) {
  sigset_t before, after;
  // With a null new set, pthread_sigmask changes nothing and only reports the current mask,
  // whatever the first argument.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  ASSERT_EQ(create_tick_thread(), 0);
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGALRM, SIGCHLD})
    EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << sig;

  std::string mask;
  // Polls because the name may not be visible yet when create returns. The lambda stores each
  // result in mask, so the last one found is still there for the checks.
  ASSERT_TRUE(kt::wait_outside([&] { return !(mask = blocked_mask_of_thread_named("kest-tick-0")).empty(); }));
  // The mask is hexadecimal, with signal n at bit n - 1: SIGINT (2) is 0x2, SIGTERM (15) is
  // 0x4000.
  unsigned long long bits = std::stoull(mask, nullptr, 16);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGCHLD, SIGWINCH})
    EXPECT_TRUE(bits & (1ull << (sig - 1))) << "signal " << sig << " not blocked, mask " << mask;
}

// Counts the interrupt hook's runs around the library's.
std::atomic<int> hook_runs{0};
void counting_interrupt_hook(void) {
  if (kest_bt_is_self() == 0) hook_runs++;
  // Runs whether or not the call was counted, so the library still handles the tick.
  kest_thread_interrupt_hook();
}

TEST_F(ThreadsTest, SingleThreadConsumesEachTickWithoutYielding) {
  // Installed before the tick thread starts, so no tick's run goes uncounted.
  kest_domain_external_interrupt_hook = counting_interrupt_hook;
  ASSERT_EQ(create_tick_thread(), 0);
  const uint64_t switches = kest_switch_count(0);
  auto end = std::chrono::steady_clock::now() + kt::DEADLINE;
  while (hook_runs.load() < 3 && std::chrono::steady_clock::now() < end) kest_poll();
  kest_domain_external_interrupt_hook = kest_thread_interrupt_hook;
  EXPECT_GE(hook_runs.load(), 3);
  EXPECT_EQ(kest_switch_count(0), switches);
}

}  // namespace

namespace {

TEST_F(ThreadsTest, FailedTickArgumentAllocationIsFatal) {
  // The statement runs in a child process, so neither the injected fault nor the abort reaches
  // this one.
  EXPECT_DEATH(
      {
        kest_fault_inject(KEST_FAULT_STAT_ALLOC, 1);
        create_tick_thread();
      },
      "create_tick_thread: failed to allocate thread args");
}

}  // namespace
