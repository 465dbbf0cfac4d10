// Fork in a program that uses threads: the child goes on with the forking
// thread only, and may start threads of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kest/kest.h"
#include "kest/thread.h"

static kest_channel* out;  // standard output, buffered by the runtime

static value note(value, value) {
  kest_channel_write_string(out, "a thread wrote this\n");
  return kest_unit;
}

int main() {
  kest_runtime_params params = kest_default_params();
  params.gc_threshold_words = 1;  // collect at every allocation: a missed root fails at once
  kest_runtime_init(&params);
  out = kest_channel_open_fd(STDOUT_FILENO);

  // [guide-begin fork]
  kest_channel_write_string(out, "the parent wrote this before the fork\n");  // buffered
  value th = kest_unit;
  kest_local_roots roots(th);
  // Fork while the other threads are parked or gone: here there are none.
  pid_t pid = kest_fork();  // flushes the parent's line first; only while one domain runs
  if (pid == 0) {
    // The child: this thread only; the runtime, new threads and the channels work.
    th = kest::thread::create(kest_alloc_closure(note, kest_unit));
    kest::thread::join(th);
    kest_channel_flush(out);
    _exit(0);  // not exit(): the parent's atexit work is not the child's
  }
  int status = 0;
  {
    kest_blocking_section outside;  // waitpid blocks
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  th = kest::thread::create(kest_alloc_closure(note, kest_unit));  // the parent goes on too
  kest::thread::join(th);
  // [guide-end fork]
  kest_channel_close(out);
  printf("the child exited with %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
