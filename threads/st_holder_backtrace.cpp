// Native backtraces of a domain's runtime holder, asked for by its tick
// thread when the overrun report wants one.
//
// Protocol.
// - One request at a time in the process: an asker holds `request_lock` from
//   asking to writing; another tick thread that finds it held (try-lock)
//   writes that it skipped the backtrace, instead of waiting.
// - `state` goes IDLE -> ASKED (the asker, after setting `target_tid`) ->
//   TAKING (the handler, by compare-and-exchange, only in the thread whose
//   kernel id is `target_tid`) -> TAKEN (the handler, release) -> IDLE (the
//   asker, once it has read the frames, acquire). `frames` and `frame_count`
//   are written only by the handler between TAKING and TAKEN and read only by
//   the asker after TAKEN, so they need no lock.
// - An asker that stops waiting takes its request back (ASKED -> IDLE). If
//   that fails the handler is TAKING; it ends in bounded time (a walk of at
//   most MAX_FRAMES reads), and the asker waits for TAKEN. A handler that
//   runs late (the signal was blocked in its thread, and delivered on
//   unblocking) finds IDLE, or a later request for another thread, and does
//   nothing.
// - The handler uses async-signal-safe operations only: lock-free atomics,
//   gettid and process_vm_readv (system calls that touch no library state),
//   and errno is restored. It walks the frame-pointer chain from the
//   interrupted context; every read goes through process_vm_readv on this
//   process, which fails cleanly for an address that is not mapped, so a
//   broken chain ends the walk instead of faulting. Naming the frames needs
//   the dynamic loader's lock (dladdr), which a signal handler must not take:
//   the asker names them, in its own thread.
// - The asker writes with write(2) on the descriptor, not through stdio: a
//   holder stopped inside stdio may hold the stream's lock.
// - The handler is installed once, the first time backtraces are asked for,
//   and never removed: the default action of a real-time signal ends the
//   process, and a late delivery must still find it.
#include "st_holder_backtrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr int MAX_FRAMES = 32;
constexpr long ANSWER_WAIT_MS = 200;

enum request_state : uint32_t { IDLE, ASKED, TAKING, TAKEN };

pthread_mutex_t request_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t install_lock = PTHREAD_MUTEX_INITIALIZER;
bool installed = false;  // guarded by install_lock
std::atomic<uint32_t> state{IDLE};
std::atomic<int32_t> target_tid{0};
uintptr_t frames[MAX_FRAMES];
int frame_count = 0;

int backtrace_signal() { return SIGRTMIN + HOLDER_BACKTRACE_SIGNAL_OFFSET; }

// One word of this process's memory, or false where none is mapped.
bool read_word(uintptr_t at, uintptr_t* out) {
  iovec local{out, sizeof *out};
  iovec remote{(void*)at, sizeof *out};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)sizeof *out;
}

void capture(const ucontext_t* uc) {
  uintptr_t pc = 0, fp = 0;
#if defined(__x86_64__)
  pc = (uintptr_t)uc->uc_mcontext.gregs[REG_RIP];
  fp = (uintptr_t)uc->uc_mcontext.gregs[REG_RBP];
#elif defined(__aarch64__)
  pc = (uintptr_t)uc->uc_mcontext.pc;
  fp = (uintptr_t)uc->uc_mcontext.regs[29];
#else
  (void)uc;
#endif
  int n = 0;
  if (pc != 0) frames[n++] = pc;
  // Each frame record is the caller's frame pointer, then the return
  // address; the chain climbs the stack, so a pointer that does not is the
  // end of it (or garbage).
  while (n < MAX_FRAMES && fp != 0 && fp % sizeof(uintptr_t) == 0) {
    uintptr_t next = 0, ret = 0;
    if (!read_word(fp, &next) || !read_word(fp + sizeof(uintptr_t), &ret) || ret == 0) break;
    frames[n++] = ret;
    if (next <= fp) break;
    fp = next;
  }
  frame_count = n;
}

void on_backtrace_signal(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  if (target_tid.load(std::memory_order_relaxed) == (int32_t)syscall(SYS_gettid)) {
    uint32_t asked = ASKED;
    if (state.compare_exchange_strong(asked, TAKING, std::memory_order_acquire)) {
      capture((const ucontext_t*)context);
      state.store(TAKEN, std::memory_order_release);
    }
  }
  errno = saved_errno;
}

void write_all(int fd, const char* text, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to say so
    text += n;
    len -= (size_t)n;
  }
}

void write_line(int fd, const char* prefix, const char* text) {
  char line[512];
  int len = snprintf(line, sizeof line, "%s%s\n", prefix, text);
  if (len < 0) return;
  if ((size_t)len >= sizeof line) {
    len = sizeof line - 1;
    line[len - 1] = '\n';
  }
  write_all(fd, line, (size_t)len);
}

void sleep_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

// Waits for the handler; false (and the request taken back) when it did not
// answer in time.
bool wait_for_answer() {
  for (long waited = 0; waited < ANSWER_WAIT_MS; waited++) {
    if (state.load(std::memory_order_acquire) == TAKEN) return true;
    sleep_ms(1);
  }
  uint32_t asked = ASKED;
  if (state.compare_exchange_strong(asked, IDLE, std::memory_order_acquire)) return false;
  // The handler is walking: it ends after at most MAX_FRAMES reads.
  while (state.load(std::memory_order_acquire) != TAKEN) sleep_ms(1);
  return true;
}

// "name+0xoffset (module)", or "module+0xoffset" without a symbol.
void describe(uintptr_t pc, bool return_address, char* out, size_t size) {
  // A return address is just past its call: the call is what names the frame.
  const uintptr_t looked_up = return_address ? pc - 1 : pc;
  Dl_info info{};
  if (dladdr((void*)looked_up, &info) == 0 || info.dli_fname == nullptr) {
    snprintf(out, size, "0x%lx", (unsigned long)pc);
    return;
  }
  const char* module = strrchr(info.dli_fname, '/');
  module = module != nullptr ? module + 1 : info.dli_fname;
  if (info.dli_sname == nullptr || info.dli_saddr == nullptr) {
    snprintf(out, size, "0x%lx %s+0x%lx", (unsigned long)pc, module,
             (unsigned long)(pc - (uintptr_t)info.dli_fbase));
    return;
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  snprintf(out, size, "0x%lx %s+0x%lx (%s)", (unsigned long)pc, status == 0 ? demangled : info.dli_sname,
           (unsigned long)(pc - (uintptr_t)info.dli_saddr), module);
  free(demangled);
}

}  // namespace

int holder_backtrace_install(void) {
  pthread_mutex_lock(&install_lock);
  int rc = 0;
  if (!installed) {
    struct sigaction old {};
    if (sigaction(backtrace_signal(), nullptr, &old) != 0) {
      rc = errno;
    } else if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) {
      rc = EBUSY;  // the program's own: not taken over
    } else {
      struct sigaction sa {};
      sa.sa_sigaction = on_backtrace_signal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
      if (sigaction(backtrace_signal(), &sa, nullptr) != 0) rc = errno;
      else installed = true;
    }
  }
  pthread_mutex_unlock(&install_lock);
  return rc;
}

void holder_backtrace_after_fork(void) {
  // Not destroyed: a copy of a mutex is re-made, never destroyed.
  pthread_mutex_init(&request_lock, nullptr);
  pthread_mutex_init(&install_lock, nullptr);
  state.store(IDLE, std::memory_order_relaxed);
  target_tid.store(0, std::memory_order_relaxed);
}

void holder_backtrace_write(int fd, int32_t tid, const char* prefix) {
  if (tid <= 0) {
    write_line(fd, prefix, "(no backtrace: the thread's id is not known)");
    return;
  }
  if (pthread_mutex_trylock(&request_lock) != 0) {
    write_line(fd, prefix, "(no backtrace: another thread's is being taken)");
    return;
  }
  target_tid.store(tid, std::memory_order_relaxed);
  state.store(ASKED, std::memory_order_seq_cst);
  bool answered = false;
  if (syscall(SYS_tgkill, getpid(), tid, backtrace_signal()) == 0) {
    answered = wait_for_answer();
  } else {
    uint32_t asked = ASKED;
    state.compare_exchange_strong(asked, IDLE, std::memory_order_relaxed);
  }
  target_tid.store(0, std::memory_order_relaxed);
  if (!answered) {
    write_line(fd, prefix, "(no backtrace: the thread did not answer; it may block the signal)");
  } else {
    for (int i = 0; i < frame_count; i++) {
      char where[384], text[400];
      describe(frames[i], i > 0, where, sizeof where);
      snprintf(text, sizeof text, "#%d %s", i, where);
      write_line(fd, prefix, text);
    }
    state.store(IDLE, std::memory_order_release);
  }
  pthread_mutex_unlock(&request_lock);
}
