// kest_fork: refused while several domains run; in the child the host's
// locks and channels are re-made, the bt thread runs again and the at-fork
// hook has run once, with the forking thread holding the domain lock.
//
// A child reports through its exit status only (gtest state is the parent's):
// 0 for success, otherwise the number of the first check that failed.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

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
  // The host re-makes its channels itself: a layer above that re-makes
  // nothing of them leaves them usable.
  void (*hook)(void) = kest_atfork_hook;
  kest_atfork_hook = [] {};
  pid_t pid = kest_fork();
  kest_atfork_hook = hook;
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

// ---- output buffered by the parent ------------------------------------------
// Another thread of the domain has bytes in a channel and is inside its
// flush when the process forks: still blocked in write, or past the write and
// waiting for the runtime to record it. Those bytes are the parent's: the
// parent's flush delivers them once, and the child must never write them.
struct held_flush_case {
  const char* name;
  bool write_done_before_fork;  // drained so the write finished: waiting for the runtime
};
const held_flush_case held_flush_cases[] = {{"BlockedInWrite", false}, {"WaitingForTheRuntime", true}};
void PrintTo(const held_flush_case& row, std::ostream* os) { *os << row.name; }

// Fills the pipe until a write would block; returns the bytes written.
size_t fill_pipe(int fd, char byte) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  size_t filled = 0;
  std::string chunk(4096, byte);
  for (size_t piece : {chunk.size(), (size_t)1}) {
    ssize_t n;
    while ((n = write(fd, chunk.data(), piece)) > 0) filled += (size_t)n;
  }
  fcntl(fd, F_SETFL, flags);
  return filled;
}

class HostForkHeldFlush : public HostFork, public testing::WithParamInterface<held_flush_case> {};

TEST_P(HostForkHeldFlush, ChildNeverWritesBytesTheParentBuffered) {
  watchdog dog("fork during another thread's flush");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const size_t filler = fill_pipe(fds[1], 'f');
  kest_channel* ch = kest_channel_open_fd(fds[1]);
  const std::string parents(100, 'p');  // below PIPE_BUF: written whole or not at all
  gate buffered;
  std::thread writer;
  {
    kest_blocking_section outside;
    writer = std::thread([&] {
      kest_init_domain_self(0);
      kest_bt_enter_vorn();
      kest_acquire_domain_lock();
      kest_channel_write(ch, parents.data(), parents.size());
      buffered.open();
      kest_channel_flush(ch);  // gives the runtime up while the pipe is full
      kest_bt_exit_vorn();
      kest_release_domain_lock();
    });
    buffered.wait_unbound();
    // The writer's flush marks the domain outside once it gave the runtime up.
    while (!kest_bt_is_in_blocking_section()) std::this_thread::yield();
  }
  std::string got;
  if (GetParam().write_done_before_fork) {
    // Holding the runtime: the write completes, the flush cannot record it.
    got = read_from(fds[0], filler + parents.size());
    ASSERT_EQ(got.size(), filler + parents.size());
  }
  pid_t pid = kest_fork();
  if (pid == 0) {
    alarm(kChildAlarmSeconds);
    kest_channel_write_string(ch, "c");
    kest_channel_flush(ch);
    close(fds[1]);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  {
    kest_blocking_section outside;
    got += read_from(fds[0], filler + parents.size() + 1 - got.size());
    writer.join();
  }
  kest_channel_close(ch);
  close(fds[1]);
  EXPECT_EQ(child_outcome(pid), "ok");
  got += read_from(fds[0]);  // to end of file: anything written twice shows here
  close(fds[0]);
  EXPECT_EQ(std::count(got.begin(), got.end(), 'f'), (long)filler);
  EXPECT_EQ(std::count(got.begin(), got.end(), 'p'), (long)parents.size()) << "the parent's bytes, once";
  EXPECT_EQ(std::count(got.begin(), got.end(), 'c'), 1);
  EXPECT_EQ(got.size(), filler + parents.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Moments, HostForkHeldFlush, testing::ValuesIn(held_flush_cases),
                         [](const testing::TestParamInfo<held_flush_case>& info) {
                           return std::string(info.param.name);
                         });

// ---- signals ------------------------------------------------------------------
std::atomic<int> usr1_runs{0};
value count_usr1(value /*env*/, value /*signo*/) {
  usr1_runs.fetch_add(1);
  return kest_unit;
}

// A delivery recorded in the parent but not handled yet is the parent's: the
// child starts with none recorded, and a signal sent to the child itself
// runs the handler there.
TEST_F(HostFork, ChildStartsWithNoRecordedSignalDeliveries) {
  watchdog dog("fork with a recorded signal");
  kest_install_signal_handler(SIGUSR1, kest_alloc_closure(count_usr1, kest_unit));
  raise(SIGUSR1);  // recorded; its handler waits for a safepoint
  ASSERT_NE(kest_check_pending_signals(), 0);
  pid_t pid = kest_fork();
  if (pid == 0) {
    alarm(kChildAlarmSeconds);
    kest_poll();
    if (usr1_runs.load() != 0) _exit(1);
    kill(getpid(), SIGUSR1);
    kest_poll();
    if (usr1_runs.load() != 1) _exit(2);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(child_outcome(pid), "ok");
  kest_poll();
  EXPECT_EQ(usr1_runs.load(), 1) << "the parent keeps its delivery";
  kest_remove_signal_handler(SIGUSR1);
}

}  // namespace
