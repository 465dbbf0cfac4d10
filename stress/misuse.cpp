// The misuse scenario: each mistake an embedder makes at the runtime's
// boundary, made in a child process of its own (a fresh runtime each, and a
// fatal error ends only the child), and the child's end and its standard
// error checked: a fatal error with the message that names the call and the
// rule, or the sound outcome, never a hang or a crash.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "kest/kest.h"
#include "kest/thread.h"
#include "kest/threads.h"
#include "parts.h"
#include "st_stubs.h"

// Runs a table of small functions, one process each, and judges them from outside. run_misuse
// starts this program again with an entry's name as argument; the child comes in through
// misuse_child, finds the same entry and calls its function. The verdict travels back in two ways,
// the wait status and the text on standard error, which a pipe brings to collect. An entry that
// must live ends through survived with a line the table expects, so it also fails when the outcome
// is wrong but nothing crashed.
extern char** environ;

namespace stress {

namespace {

value nothing(value, value) { return kest_unit; }
// A well-formed closure, so that creating a thread before initialization is refused for the
// missing library and not for its argument.
value closure() { return kest_alloc_closure(nothing, kest_unit); }

void start(bool library, int gc_check = 0) {
  kest_runtime_params params = kest_default_params();
  if (gc_check) {
    params.gc_check = 1;
    params.gc_threshold_words = 1;  // a missed root is freed by the next allocation
  }
  kest_runtime_init(&params);
  // Left out when `library` is false: the cases that call into the thread library too early depend
  // on it.
  if (library) kest_thread_initialize(kest_unit);
}

// Ends a child that was to survive: no exit handlers, whose checks (leaks,
// threads left running) are no part of what this scenario looks at.
[[noreturn]] void survived(const char* what) {
  fprintf(stderr, "%s\n", what);
  fflush(stderr);
  _exit(0);
}

// kest_protect hands its callee one void* and expects a value back, so the plain function travels
// as that pointer and is cast back here.
value call_under_handler(void* fn) {
  ((void (*)())fn)();
  return kest_unit;
}

// Runs `fn` under a handler and ends the child with what it raised.
[[noreturn]] void report_raise(void (*fn)()) {
  value r = kest_protect(call_under_handler, (void*)fn);
  if (!kest_is_exception_result(r)) survived("raised nothing");
  char* text = kest_format_exception(kest_exception_of_result(r));
  // The ring is measured after the raise, so a refused creation that left a thread record behind
  // would show as a length other than 1 and miss the expected text.
  std::string line = std::string("raised ") + (text ? text : "?") + ", ring of " + std::to_string(ring_length(0));
  kest_stat_free(text);
  survived(line.c_str());
}

// The closure's environment holds the function's address as an integer value, which gives the
// collector nothing to trace. It also means that a body can capture nothing; what it shares with
// its maker has to be static.
value thread_body(value env, value) {
  ((void (*)())kest_int_of_value(env))();
  return kest_unit;
}
value thread_running(void (*body)()) {
  return kest_thread_new(kest_alloc_closure(thread_body, kest_value_of_int((intptr_t)body)));
}

intptr_t list_length(value list) {
  intptr_t n = 0;
  for (; list != kest_unit; list = kest_field(list, 1)) n++;
  return n;
}

enum ending { FATAL, SURVIVES };
// `name` is both the label printed and the key the child is started with, so it must be unique:
// misuse_child takes the first match.
struct misuse_case {
  const char* name;
  void (*make)();
  ending ends;
  const char* message;  // a part of the child's standard error
};

const misuse_case cases[] = {
    {"leave twice after one enter",
     [] {
       start(true);
       kest_enter_blocking_section();
       kest_leave_blocking_section();
       kest_leave_blocking_section();
     },
     FATAL, "kest_leave_blocking_section: the calling thread is not in a blocking section"},
    {"enter twice",
     [] {
       start(true);
       kest_enter_blocking_section();
       kest_enter_blocking_section();
     },
     FATAL, "kest_enter_blocking_section: the calling thread is already in a blocking section"},
    {"poll from a thread that never registered",
     [] {
       start(true);
       std::thread([] { kest_poll(); }).join();
     },
     FATAL, "kest_poll: called from a system thread that belongs to no domain"},
    {"leave from a thread that never registered",
     [] {
       start(true);
       std::thread([] { kest_leave_blocking_section(); }).join();
     },
     FATAL, "kest_leave_blocking_section: called from a system thread that belongs to no domain"},
    {"create before initialization",
     [] {
       start(false);
       kest_thread_new(closure());
     },
     FATAL, "Thread.create: the thread library is not initialized"},
    {"self before initialization",
     [] {
       start(false);
       kest_thread_self(kest_unit);
     },
     FATAL, "Thread.self: the thread library is not initialized"},
    {"yield before initialization",
     [] {
       start(false);
       kest_thread_yield(kest_unit);
     },
     FATAL, "Thread.yield: the thread library is not initialized"},
    {"create from an integer",
     [] {
       start(true);
       report_raise([] { kest_thread_new(kest_value_of_int(1)); });
     },
     SURVIVES, "raised InvalidArgument(\"Thread.create: not a closure\"), ring of 1"},
    {"name from an integer",
     [] {
       start(true);
       report_raise([] { kest_set_current_thread_name(kest_value_of_int(1)); });
     },
     SURVIVES, "raised InvalidArgument(\"Thread.set_name: not a string\")"},
    {"domain 0's first thread unregisters, another thread reads its descriptor",
     [] {
       start(true);
       kest_enter_blocking_section();
       // Tried outside the runtime, as native threads do it; the leave that follows takes the
       // runtime back before any value is touched.
       int r = kest_c_thread_unregister();
       kest_leave_blocking_section();
       static value main_descr = kest_unit;
       kest_register_global_root(&main_descr);
       main_descr = kest_thread_self(kest_unit);
       // Starts at -1 so that a thread that never stored the number can't be taken for one that
       // read 0.
       static intptr_t number = -1;
       value t = thread_running([] { number = kest_int_of_value(kest_thread_id(main_descr)); });
       kest_local_roots roots(t);
       kest_thread_join(t);
       survived(r == 0 && number == 0 ? "refused; the thread goes on" : "unregistered");
     },
     SURVIVES, "refused; the thread goes on"},
    {"a language thread unregisters itself, then ends by pthread_exit",
     [] {
       start(true);
       value t = thread_running([] {
         kest_enter_blocking_section();
         kest_c_thread_unregister();
         pthread_exit(nullptr);
       });
       kest_local_roots roots(t);
       kest_thread_join(t);
       // A second thread made and joined after the first one's abrupt end shows that the domain
       // still schedules; the ring must then be back to the main thread alone.
       t = thread_running([] {});
       kest_thread_join(t);
       survived(ring_length(0) == 1 ? "joined; the domain goes on" : "a record stayed behind");
     },
     SURVIVES, "joined; the domain goes on"},
    {"a list left out of every root, then walked",
     [] {
       start(false, 1);
       value list = kest_unit;
       for (int i = 0; i < 100; i++) list = kest_alloc_2(0, kest_value_of_int(i), list);
       kest_alloc_string("the list goes");
       // If the walk met no freed block, this would print 100 and exit 0, which fails a case
       // marked FATAL.
       survived(std::to_string(list_length(list)).c_str());
     },
     FATAL, "kest_field: the block at 0x"},
    {"a value a callable captures, read by its thread",
     [] {
       start(true, 1);
       value text = kest_alloc_string("captured");  // a capture is no root
       value t = kest::thread::spawn([text] { fprintf(stderr, "read \"%s\"\n", kest_string_bytes(text)); });
       kest_local_roots roots(t);
       kest::thread::join(t);
       survived("joined");
     },
     FATAL, "kest_string_bytes: the block at 0x"},
};

// Waits for `pid`, reading its standard error from `fd`, at most `limit`.
bool collect(pid_t pid, int fd, std::string& err, int& status, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() > end) break;
    // The 100 ms timeout brings a silent child back to the deadline test above; a blocking read
    // would wait as long as the child hangs.
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, (size_t)n);
  }
  // End of file on the pipe can come shortly before the child can be reaped, so its end is polled
  // for under the same deadline.
  while (std::chrono::steady_clock::now() <= end) {
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    usleep(1000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

// The whole line around the first match, or empty if there is none. In "a\nraised x\nb" with
// "raised", the match is at 2 and the newline before it at 1, so the 8 characters from 2 are
// returned. Without a closing newline, substr stops at the end of the text.
std::string first_line_with(const std::string& text, const char* part) {
  size_t at = text.find(part);
  if (at == std::string::npos) return "";
  size_t begin = text.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(begin, text.find('\n', at) - begin);
}

// Affects the printed heading only; the children see the variable themselves, through the
// environment they are spawned with.
bool heap_checking_asked() {
  const char* v = getenv("KEST_GC_CHECK");
  return v != nullptr && strcmp(v, "1") == 0;
}

}  // namespace

int misuse_child(const char* name) {
  for (const misuse_case& c : cases) {
    if (strcmp(c.name, name) != 0) continue;
    c.make();
    // Reached when the function returned instead of ending the process. The exit code 0 is wrong
    // for FATAL entries, and the text matches no entry's message.
    survived("the misuse went unnoticed");
  }
  fprintf(stderr, "kest_stress: no misuse case \"%s\"\n", name);
  return 2;
}

int run_misuse() {
  printf("kest_stress: scenario misuse, %zu cases, each in a child%s\n", sizeof cases / sizeof cases[0],
         heap_checking_asked() ? " (heap checking mode on)" : "");
  int failed = 0;
  for (const misuse_case& c : cases) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
      perror("pipe");
      return 1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    char* argv[] = {(char*)"kest_stress", (char*)"--misuse-case", (char*)c.name, nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must go before collect reads: while it is open, the pipe
    // never reports end of file and each child would seem to hang until the limit.
    close(pipe_fds[1]);
    if (rc != 0) {
      fprintf(stderr, "posix_spawn: %s\n", strerror(rc));
      close(pipe_fds[0]);
      return 1;
    }
    std::string err;
    int status = 0;
    bool ended = collect(pid, pipe_fds[0], err, status, std::chrono::seconds(120));
    close(pipe_fds[0]);
    // A fatal error has to be an abort: a child killed by SIGSEGV fails even if it printed the
    // expected message first.
    const bool ended_right = c.ends == FATAL ? WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT
                                             : WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const std::string line = first_line_with(err, c.message);
    if (ended && ended_right && !line.empty()) {
      printf("  ok   %s\n       %s\n", c.name, line.c_str());
    } else {
      failed++;
      // The strings built in these branches live until the printf call is complete, so their c_str
      // pointers stay valid for it.
      printf("  FAIL %s: %s, expected %s with \"%s\"; standard error:\n%s\n", c.name,
             !ended ? "hung (killed)"
             : WIFSIGNALED(status) ? (std::string("killed by signal ") + std::to_string(WTERMSIG(status))).c_str()
                                   : (std::string("exit ") + std::to_string(WEXITSTATUS(status))).c_str(),
             c.ends == FATAL ? "a fatal error" : "exit 0", c.message, err.c_str());
    }
  }
  printf("%d violations\n", failed);
  fflush(stdout);
  return failed == 0 ? 0 : 1;
}

}  // namespace stress
