// Native backtraces of a domain's runtime holder, asked for by its tick
// thread when the overrun report wants one, and written by the library's
// backtrace thread.
//
// Protocol.
// - One request slot per domain (`slots`, by domain id). Its `state` goes
//   IDLE -> POSTED (the domain's tick thread, the slot's only writer while
//   IDLE, after filling the request; release) -> ASKED (the backtrace
//   thread, after setting `target_tid`, then it sends the signal) -> TAKING
//   (the handler, by compare-and-exchange, in the thread whose kernel id is
//   `target_tid`) -> TAKEN (the handler, release) -> IDLE (the backtrace
//   thread, once it has written the report). The request's fields are read
//   by the backtrace thread only after it saw POSTED (acquire); `frames` and
//   `frame_count` are written only by the handler between TAKING and TAKEN
//   and read only after TAKEN (acquire), so neither needs a lock.
// - The tick thread never waits: it posts and goes back to its sleep. A tick
//   thread that finds its slot still busy (its domain's last report is not
//   written yet) posts again at its next pass.
// - The backtrace thread (one per process, started by the first request,
//   every signal blocked) sleeps on `reporter_cond` until a request is
//   posted (`work`, under `reporter_lock`, a leaf that the tick thread holds
//   only to set it), then serves every slot: it asks, and polls each asked
//   slot every millisecond until it is TAKEN or ANSWER_WAIT_MS passed. A
//   slot it stops waiting for is taken back; if that fails
//   the handler is TAKING, and ends in bounded time (a walk of at most
//   MAX_FRAMES reads). Taking back is ASKED -> WRITING (the report without
//   a backtrace is written) -> IDLE, so that neither the handler nor the
//   next request touches the slot meanwhile. A handler that runs late (the signal was blocked in
//   its thread, and delivered on unblocking) finds no slot ASKED for it, and
//   does nothing. Holders of several domains are asked at once.
// - The handler uses async-signal-safe operations only: lock-free atomics,
//   gettid and process_vm_readv (system calls that touch no library state),
//   and errno is restored. It walks the frame-pointer chain from the
//   interrupted context; every read goes through process_vm_readv on this
//   process, which fails cleanly for an address that is not mapped, so a
//   broken chain ends the walk instead of faulting. Naming the frames needs
//   the dynamic loader's lock (dladdr) and malloc (the demangler), which a
//   signal handler must not take, nor a tick thread wait for: the backtrace
//   thread names them.
// - Reports are written with write(2), not stdio: a holder stopped inside
//   stdio may hold the stream's lock. Each report (its line and frames) is
//   one write where it fits, so reports of different domains do not mix.
// - The handler is installed once, the first time backtraces are asked for,
//   and never removed: the default action of a real-time signal ends the
//   process, and a late delivery must still find it. A program that puts a
//   handler of its own in its place afterwards keeps it: before each request
//   the backtrace thread looks, and sends no signal to a handler that is not
//   the library's.
#include "st_holder_backtrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include "kest/domain.h"
#include "kest/signals.h"
#include "st_pthreads.h"

namespace {

constexpr int MAX_FRAMES = 32;
constexpr long ANSWER_WAIT_MS = 200;
constexpr size_t LINE_BYTES = 256;

// WRITING: the backtrace thread took an unanswered request back and writes
// its report.
enum request_state : uint32_t { IDLE, POSTED, ASKED, TAKING, TAKEN, WRITING };

struct request_slot {
  std::atomic<uint32_t> state{IDLE};
  std::atomic<int32_t> target_tid{0};  // while ASKED or TAKING; 0 otherwise
  // The request: written by the tick thread while IDLE, read by the
  // backtrace thread from POSTED on.
  int32_t tid;
  char line[LINE_BYTES];
  size_t len;
  const char* prefix;
  // The answer: written by the handler, read after TAKEN.
  uintptr_t frames[MAX_FRAMES];
  int frame_count;
  // The backtrace thread's own: when it stops waiting for the answer.
  timespec give_up_at;
};

request_slot slots[KEST_DOMAINS_LIMIT];

pthread_mutex_t install_lock = PTHREAD_MUTEX_INITIALIZER;
bool installed = false;  // guarded by install_lock

pthread_mutex_t reporter_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t reporter_cond = PTHREAD_COND_INITIALIZER;
bool work = false;              // guarded by reporter_lock: a request was posted
bool reporter_started = false;  // guarded by reporter_lock

int backtrace_signal() { return SIGRTMIN + HOLDER_BACKTRACE_SIGNAL_OFFSET; }

// One word of this process's memory, or false where none is mapped.
bool read_word(uintptr_t at, uintptr_t* out) {
  iovec local{out, sizeof *out};
  iovec remote{(void*)at, sizeof *out};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)sizeof *out;
}

void capture(request_slot& slot, const ucontext_t* uc) {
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
  if (pc != 0) slot.frames[n++] = pc;
  // Each frame record is the caller's frame pointer, then the return
  // address; the chain climbs the stack, so a pointer that does not is the
  // end of it (or garbage).
  while (n < MAX_FRAMES && fp != 0 && fp % sizeof(uintptr_t) == 0) {
    uintptr_t next = 0, ret = 0;
    if (!read_word(fp, &next) || !read_word(fp + sizeof(uintptr_t), &ret) || ret == 0) break;
    slot.frames[n++] = ret;
    if (next <= fp) break;
    fp = next;
  }
  slot.frame_count = n;
}

void on_backtrace_signal(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  const int32_t self = (int32_t)syscall(SYS_gettid);
  // A thread holds the runtime of one domain at a time: one slot at most
  // asks for it.
  for (request_slot& slot : slots) {
    if (slot.target_tid.load(std::memory_order_relaxed) != self) continue;
    uint32_t asked = ASKED;
    if (slot.state.compare_exchange_strong(asked, TAKING, std::memory_order_acquire)) {
      capture(slot, (const ucontext_t*)context);
      slot.state.store(TAKEN, std::memory_order_release);
    }
    break;
  }
  errno = saved_errno;
}

// Whether the handler on the signal now is the library's.
bool handler_is_ours() {
  struct sigaction now {};
  if (sigaction(backtrace_signal(), nullptr, &now) != 0) return false;
  return (now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == on_backtrace_signal;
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

// A report being made: its line, then its frames or why there are none.
struct report_text {
  char bytes[LINE_BYTES + MAX_FRAMES * 448];
  size_t len = 0;
  // Appends `prefix`, `text` and a newline, cut to what fits.
  void add_line(const char* prefix, const char* text) {
    const size_t room = sizeof bytes - len;
    if (room < 2) return;
    int n = snprintf(bytes + len, room, "%s%s\n", prefix, text);
    if (n < 0) return;
    if ((size_t)n >= room) {
      n = (int)room - 1;
      bytes[len + (size_t)n - 1] = '\n';
    }
    len += (size_t)n;
  }
  void add_raw(const char* text, size_t n) {
    if (n > sizeof bytes - len) n = sizeof bytes - len;
    memcpy(bytes + len, text, n);
    len += n;
  }
};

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

// Writes the line with one more saying why there is no backtrace.
void write_without_backtrace(const char* line, size_t len, const char* prefix, const char* why) {
  report_text r;
  r.add_raw(line, len);
  r.add_line(prefix, why);
  write_all(STDERR_FILENO, r.bytes, r.len);
}

// The slot's report is written: it takes the next request.
void finish(request_slot& slot) {
  slot.target_tid.store(0, std::memory_order_relaxed);
  slot.state.store(IDLE, std::memory_order_release);
}

void write_answer(request_slot& slot) {
  report_text r;
  r.add_raw(slot.line, slot.len);
  for (int i = 0; i < slot.frame_count; i++) {
    char where[384], text[400];
    describe(slot.frames[i], i > 0, where, sizeof where);
    snprintf(text, sizeof text, "#%d %s", i, where);
    r.add_line(slot.prefix, text);
  }
  write_all(STDERR_FILENO, r.bytes, r.len);
  finish(slot);
}

bool passed(const timespec& t) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > t.tv_sec || (now.tv_sec == t.tv_sec && now.tv_nsec >= t.tv_nsec);
}

// A posted request: the signal goes to its thread, unless the program has
// put a handler of its own on it.
void ask(request_slot& slot) {
  if (!handler_is_ours()) {
    write_without_backtrace(slot.line, slot.len, slot.prefix,
                            "(no backtrace: the program handles the backtrace's signal itself)");
    finish(slot);
    return;
  }
  clock_gettime(CLOCK_MONOTONIC, &slot.give_up_at);
  slot.give_up_at.tv_nsec += ANSWER_WAIT_MS * 1000000L;
  slot.give_up_at.tv_sec += slot.give_up_at.tv_nsec / 1000000000L;
  slot.give_up_at.tv_nsec %= 1000000000L;
  slot.target_tid.store(slot.tid, std::memory_order_relaxed);
  // Seen by the handler of the signal sent next (the kill orders it).
  slot.state.store(ASKED, std::memory_order_seq_cst);
  if (syscall(SYS_tgkill, getpid(), slot.tid, backtrace_signal()) != 0) {
    uint32_t asked = ASKED;
    if (slot.state.compare_exchange_strong(asked, WRITING, std::memory_order_acquire)) {
      write_without_backtrace(slot.line, slot.len, slot.prefix, "(no backtrace: the thread is gone)");
      finish(slot);
    }
  }
}

// One look at an asked slot: written when answered; taken back when the
// time is up. Whether it is still in flight.
bool follow(request_slot& slot) {
  const uint32_t st = slot.state.load(std::memory_order_acquire);
  if (st == TAKEN) {
    write_answer(slot);
    return false;
  }
  if (st != ASKED || !passed(slot.give_up_at)) return true;
  uint32_t asked = ASKED;
  // Failing, the handler is TAKING now: the next look finds it TAKEN.
  if (!slot.state.compare_exchange_strong(asked, WRITING, std::memory_order_acquire)) return true;
  write_without_backtrace(slot.line, slot.len, slot.prefix,
                          "(no backtrace: the thread did not answer; it may block the signal)");
  finish(slot);
  return false;
}

void* serve_requests(void*) {
  prctl(PR_SET_NAME, "kest-backtrace");
  for (;;) {
    bool in_flight = false;
    for (request_slot& slot : slots) {
      uint32_t st = slot.state.load(std::memory_order_acquire);
      if (st == POSTED) {
        ask(slot);
        st = slot.state.load(std::memory_order_acquire);
      }
      if (st == ASKED || st == TAKING || st == TAKEN) in_flight |= follow(slot);
    }
    if (in_flight) {
      timespec ms{0, 1000000L};
      nanosleep(&ms, nullptr);
      continue;
    }
    pthread_mutex_lock(&reporter_lock);
    while (!work) pthread_cond_wait(&reporter_cond, &reporter_lock);
    work = false;
    pthread_mutex_unlock(&reporter_lock);
  }
  return nullptr;
}

// Wakes the backtrace thread, starting it first if there is none; false
// when none can be started.
bool wake_reporter() {
  pthread_mutex_lock(&reporter_lock);
  if (!reporter_started) {
    // The thread inherits the mask: no signal is ever handled in it.
    kest_all_signals_blocked blocked("holder_backtrace_post");
    reporter_started = blocked.error() == 0 && st_thread_create(nullptr, serve_requests, nullptr) == 0;
  }
  const bool started = reporter_started;
  work = true;
  pthread_cond_signal(&reporter_cond);
  pthread_mutex_unlock(&reporter_lock);
  return started;
}

}  // namespace

int holder_backtrace_install(void) {
  pthread_mutex_lock(&install_lock);
  int rc = 0;
  if (installed) {
    if (!handler_is_ours()) rc = EBUSY;  // the program's own since: not taken back
  } else {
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

bool holder_backtrace_post(int32_t domain_id, int32_t tid, const char* line, size_t len, const char* prefix) {
  if (len > LINE_BYTES) len = LINE_BYTES;
  if (tid <= 0 || domain_id < 0 || domain_id >= KEST_DOMAINS_LIMIT) {
    write_without_backtrace(line, len, prefix, "(no backtrace: the thread's id is not known)");
    return true;
  }
  request_slot& slot = slots[domain_id];
  if (slot.state.load(std::memory_order_acquire) != IDLE) return false;
  slot.tid = tid;
  memcpy(slot.line, line, len);
  slot.len = len;
  slot.prefix = prefix;
  slot.state.store(POSTED, std::memory_order_release);
  if (wake_reporter()) return true;
  // Nobody will serve it: taken back, unless a thread started meanwhile by
  // another tick thread took it already.
  uint32_t posted = POSTED;
  if (slot.state.compare_exchange_strong(posted, IDLE, std::memory_order_acquire))
    write_without_backtrace(line, len, prefix, "(no backtrace: no thread could be started to take it)");
  return true;
}

void holder_backtrace_after_fork(void) {
  // Not destroyed: a copy of a mutex or condition variable is re-made,
  // never destroyed.
  pthread_mutex_init(&install_lock, nullptr);
  pthread_mutex_init(&reporter_lock, nullptr);
  pthread_cond_init(&reporter_cond, nullptr);
  reporter_started = false;
  work = false;
  for (request_slot& slot : slots) {
    slot.state.store(IDLE, std::memory_order_relaxed);
    slot.target_tid.store(0, std::memory_order_relaxed);
  }
}
