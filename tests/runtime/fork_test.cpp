// kest_fork: refused while several domains run; in the child the host's
// locks are re-made, the bt thread runs again and the at-fork hook has run.
//
// A child reports through its exit status only (gtest state is the parent's):
// 0 for success, otherwise the number of the first check that failed.
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_fixture.h"

using namespace host_test;

namespace {

constexpr unsigned kChildAlarmSeconds = 60;  // a hung child dies of SIGALRM

// Waits for the child and describes how it ended.
std::string child_outcome(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);  // the only retried failure
  if (r != pid) return "waitpid failed";
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? "ok" : "check " + std::to_string(WEXITSTATUS(status)) + " failed";
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended oddly";
}

class HostFork : public HostTest {};

TEST_F(HostFork, ChildWritesThroughAChannelWhoseMutexAnotherThreadHeld) {
  watchdog dog("fork with a held channel mutex");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  kest_channel* ch = kest_channel_open_fd(fds[1]);
  gate held, forked;
  std::thread holder([&] {
    pthread_mutex_lock(&ch->mutex);
    held.open();
    forked.wait_unbound();
    pthread_mutex_unlock(&ch->mutex);
  });
  {
    kest_blocking_section outside;
    held.wait_unbound();
  }
  pid_t pid = kest_fork();
  if (pid == 0) {
    alarm(kChildAlarmSeconds);
    if (!kest_domain_lock_is_mine()) _exit(1);
    kest_channel_write_string(ch, "written by the child");
    kest_channel_flush(ch);
    kest_channel_close(ch);
    close(fds[1]);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  forked.open();
  holder.join();
  kest_channel_close(ch);
  close(fds[1]);  // the reader now sees end of file once the child is gone
  std::string got = read_from(fds[0]);
  close(fds[0]);
  EXPECT_EQ(child_outcome(pid), "ok");
  EXPECT_EQ(got, "written by the child");
}

// The child's runtime works beyond its first thread: a domain spawned in the
// child collects while the child's first thread waits in join, so the
// child's bt thread must take part for it.
std::atomic<int> atfork_hook_runs{0};
void (*default_atfork_hook)(void) = nullptr;
void counting_atfork_hook() {
  atfork_hook_runs.fetch_add(1);
  default_atfork_hook();
}

TEST_F(HostFork, ChildRuntimeRunsDomainsAndCollections) {
  watchdog dog("runtime in a fork child");
  default_atfork_hook = kest_atfork_hook;
  ASSERT_NE(default_atfork_hook, nullptr);
  kest_atfork_hook = counting_atfork_hook;
  value kept = make_tracked(1);
  kest_local_roots guard(kept);
  pid_t pid = kest_fork();
  if (pid == 0) {
    alarm(kChildAlarmSeconds);
    if (atfork_hook_runs.load() != 1) _exit(1);
    if (!kest_domain_lock_is_mine() || kest_bt_is_in_blocking_section()) _exit(2);
    if (kest_num_domains_running.load() != 1) _exit(3);
    body child_domain = [] {
      make_tracked(2);
      kest_collect();
      return kest_value_of_int(finalized(2));
    };
    value h = kest_domain_spawn(closure_of(&child_domain));
    if (kest_domain_join(h) != kest_value_of_int(1)) _exit(4);
    kest_collect();
    if (finalized(1) != 0 || tracked_id(kept) != 1) _exit(5);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(atfork_hook_runs.load(), 0) << "the hook runs in the child only";
  EXPECT_EQ(child_outcome(pid), "ok");
  kest_atfork_hook = default_atfork_hook;
}

TEST_F(HostFork, ForkWhileSeveralDomainsRunIsRefused) {
  watchdog dog("fork refused");
  gate release;
  std::atomic<bool> started{false};
  body sleeper = [&] {
    started = true;
    release.wait();
    return kest_unit;
  };
  value h = kest_domain_spawn(closure_of(&sleeper));
  kest_local_roots guard(h);
  ASSERT_TRUE(wait_until([&] { return started.load(); }));

  value r = protect([] { return kest_value_of_int(kest_fork()); });
  value exn = exception_of(r);
  EXPECT_TRUE(kest_exception_is(exn, KEST_EXN_FAILURE)) << formatted(exn);
  if (!kest_is_exception_result(r) && kest_int_of_value(r) == 0) _exit(0);  // a child got through
  int status;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "no child was made";
  EXPECT_EQ(errno, ECHILD);

  release.open();
  EXPECT_EQ(kest_domain_join(h), kest_unit);
  ASSERT_TRUE(wait_until([] { return kest_num_domains_running.load() == 1; }));
  pid_t pid = kest_fork();
  if (pid == 0) _exit(0);
  EXPECT_EQ(child_outcome(pid), "ok") << "fork works again once one domain runs";
}

}  // namespace
