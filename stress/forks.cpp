// Fork children: each makes and joins threads of its own, writes records
// through the log channel it inherited, uses a module mutex, collects and
// exits 0; the parent gives it 5 s.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "kest/thread.h"
#include "parts.h"

namespace stress {

namespace {

constexpr unsigned CHILD_RECORDS = 6;   // written by the forking thread
constexpr int CHILD_THREADS = 2;        // made and joined in the child
constexpr unsigned THREAD_RECORDS = 3;  // written by each of them
constexpr auto CHILD_LIMIT = std::chrono::seconds(5);

std::atomic<unsigned> g_forks{0};  // fork indices given out (any thread of domain 0 forks)
int g_child_threads_ran = 0;  // in a child: its threads' count (they take turns)

// Under ThreadSanitizer a fork child cannot run threads of its own (the
// sanitizer does not follow threads made in the child of a process that had
// several), so there the child skips them; the run says so.
constexpr bool child_threads = !under_tsan;

value child_thread(value env, value) {
  unsigned fork_index = (unsigned)kest_int_of_value(kest_field(env, 0));
  unsigned first = (unsigned)kest_int_of_value(kest_field(env, 1));
  for (unsigned i = 0; i < THREAD_RECORDS; i++) log_child_record(fork_index, first + i);
  g_child_threads_ran++;  // under the runtime: the child's threads take turns
  return kest_unit;
}

[[noreturn]] void child(unsigned fork_index) {
  value th = kest_unit, m = kest_unit, env = kest_unit, list = kest_unit;
  kest_local_roots roots(th, m, env, list);
  for (unsigned i = 0; i < CHILD_RECORDS; i++) log_child_record(fork_index, i);
  if (child_threads) {
    for (int t = 0; t < CHILD_THREADS; t++) {
      env = kest_alloc_2(0, kest_value_of_int(fork_index),
                         kest_value_of_int(CHILD_RECORDS + (intptr_t)(t * THREAD_RECORDS)));
      th = kest::thread::create(kest_alloc_closure(child_thread, env));
      list = kest_alloc_2(0, th, list);
    }
    for (; list != kest_unit; list = kest_field(list, 1)) kest::thread::join(kest_field(list, 0));
  }
  m = kest::mutex::create();
  kest::mutex::lock(m);
  kest::mutex::unlock(m);
  m = kest_unit;
  kest_collect();  // finalizes what the child dropped, and what it inherited unreachable
  log_flush();
  // _exit: the parent's atexit work and stdio buffers are not the child's.
  _exit(!child_threads || g_child_threads_ran == CHILD_THREADS ? 0 : 3);
}

value try_fork(void* pid) {
  *(pid_t*)pid = kest_fork();
  return kest_unit;
}

}  // namespace

void fork_once() {
  unsigned fork_index = g_forks.fetch_add(1, std::memory_order_relaxed);
  pid_t pid = -1;
  // A worker may try while other domains run: the refusal is no fault.
  value r = kest_protect(try_fork, &pid);
  if (kest_is_exception_result(r)) {
    value exn = kest_exception_of_result(r);
    if (!kest_exception_is(exn, KEST_EXN_FAILURE)) {
      char* text = kest_format_exception(exn);
      violation("kest_fork raised %s", text);
      kest_stat_free(text);
    }
    return;
  }
  if (pid == 0) child(fork_index);
  count(OP_FORK);
  auto start = std::chrono::steady_clock::now();
  int status = 0;
  pid_t done = 0;
  for (;;) {
    done = waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;  // a signal of the mix
    if (done != 0 || std::chrono::steady_clock::now() - start >= CHILD_LIMIT) break;
    pause_outside(500);
  }
  if (done == 0) {
    violation("fork child %u (pid %d) did not exit within 5 s", fork_index, (int)pid);
    kill(pid, SIGKILL);
    kest_blocking_section outside;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  if (done < 0) {
    violation("waitpid for fork child %u failed (errno %d)", fork_index, errno);
    return;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    violation("fork child %u ended with status %#x", fork_index, status);
    return;
  }
  log_expect_child(fork_index, CHILD_RECORDS + (child_threads ? CHILD_THREADS * THREAD_RECORDS : 0));
}

}  // namespace stress
