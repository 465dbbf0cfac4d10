// A fork child goes on with only the forking thread, can start threads of
// its own and still writes through a channel opened before the fork.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "demo.h"
#include "kest/thread.h"

namespace {

value hold_mutex = kest_unit, hold_cond = kest_unit;
bool let_go = false;  // guarded by hold_mutex
int waiting = 0;      // guarded by hold_mutex
bool child_thread_ran = false;

value wait_until_let_go(value, value) {
  kest::mutex::lock(hold_mutex);
  ++waiting;
  kest::condition::broadcast(hold_cond);
  while (!let_go) kest::condition::wait(hold_cond, hold_mutex);
  kest::mutex::unlock(hold_mutex);
  return kest_unit;
}

value note_child_thread(value, value) {
  child_thread_ran = true;
  return kest_unit;
}

// Whether every task of the process is a live thread of the domain or one
// of the runtime's helpers. A thread whose join has returned may still be
// tearing its system thread down (freeing its stacks and thread-local
// storage); a fork meanwhile can copy the allocator's locks held, and under
// a sanitizer the child then hangs at its first allocation.
bool only_live_tasks() {
  std::set<long> live;
  value threads = kest::thread::list();
  for (uintptr_t i = 0; i < kest_wosize_of(threads); ++i) live.insert(kest::thread::native_id(kest_field(threads, i)));
  bool only = true;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.' || live.count(atol(e->d_name)) != 0) continue;
      std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string comm;
      std::getline(in, comm);
      if (comm.empty()) continue;  // ended while we looked
      only &= comm.rfind("kest-bt-", 0) == 0 || comm.rfind("kest-tick-", 0) == 0 || comm == "kest-signals";
    }
    closedir(dir);
  }
  return only;
}

int count_tasks() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

[[noreturn]] void child(kest_channel* out, int parent_tasks) {
  int tasks = count_tasks();
  value th = kest::thread::create(kest_alloc_closure(note_child_thread, kest_unit));
  kest::thread::join(th);
  std::string line = "   child " + std::to_string(getpid()) + ": " + std::to_string(tasks) +
                     " OS threads (the parent has " + std::to_string(parent_tasks) +
                     "); started and joined\n   child: a thread: " +
                     (child_thread_ran ? "yes" : "no") +
                     "; this line went through the parent's channel\n";
  kest_channel_write_string(out, line.c_str());
  kest_channel_flush(out);
  // _exit: the parent's atexit work and stdio buffers are not the child's to run.
  _exit(child_thread_ran ? 0 : 1);
}

}  // namespace

demo_result show_fork_child() {
  heading("Fork",
          "Two threads are parked when the main thread forks. The child has only\n"
          "   the forking thread and the runtime's helpers, started anew (kest-bt-0,\n"
          "   which stands in for domain 0 when its runtime is free, and kest-signals,\n"
          "   the signal watcher), starts a thread, and writes a line through a\n"
          "   channel that was opened before the fork.");
  kest_register_global_root(&hold_mutex);
  kest_register_global_root(&hold_cond);
  hold_mutex = kest::mutex::create();
  hold_cond = kest::condition::create();
  value a = kest::thread::create(kest_alloc_closure(wait_until_let_go, kest_unit));
  value b = kest_unit;
  kest_local_roots roots(a, b);
  b = kest::thread::create(kest_alloc_closure(wait_until_let_go, kest_unit));
  kest::mutex::lock(hold_mutex);
  while (waiting < 2) kest::condition::wait(hold_cond, hold_mutex);
  kest::mutex::unlock(hold_mutex);

  // A generous deadline: past it the fork goes ahead anyway.
  for (const uint64_t give_up = now_ns() + 20'000'000'000; !only_live_tasks() && now_ns() < give_up;) {
    kest_blocking_section outside;
    usleep(1000);
  }

  kest_channel* out = kest_channel_open_fd(STDOUT_FILENO);
  kest_channel_write_string(out, "   parent: writing through the channel before the fork\n");
  kest_channel_flush(out);
  int parent_tasks = count_tasks();
  fflush(stdout);
  pid_t pid = kest_fork();
  if (pid == 0) child(out, parent_tasks);

  int status = 0;
  {
    // A hung child is a failure of this check, not a hung demo.
    kest_blocking_section outside;
    const uint64_t give_up = now_ns() + 60'000'000'000;
    pid_t r;
    while (((r = waitpid(pid, &status, WNOHANG)) == 0 || (r < 0 && errno == EINTR)) && now_ns() < give_up)
      usleep(1000);
    if (r != pid) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {  // retry after a signal only
      }
      status = -1;
    }
  }
  kest::mutex::lock(hold_mutex);
  let_go = true;
  kest::condition::broadcast(hold_cond);
  kest::mutex::unlock(hold_mutex);
  kest::thread::join(a);
  kest::thread::join(b);
  kest_channel_close(out);
  kest_remove_global_root(&hold_mutex);
  kest_remove_global_root(&hold_cond);

  bool ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  char figure[200];
  snprintf(figure, sizeof figure, "child of a %d-thread process ran a thread, wrote, %s",
           parent_tasks, ok ? "exited 0" : status == -1 ? "hung (killed)" : "failed");
  say("   %s\n", figure);
  return {"fork", figure, ok};
}
