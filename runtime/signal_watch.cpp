// The signal watcher: one host thread that turns what an async-signal
// handler may do (write a byte) into what waiting threads need (a wake-up
// under their own locks), and that repeats the ready-made unblocking
// signal until the call it cuts short has returned.
//
// - The C handler of every language-level signal writes one byte to a
//   non-blocking pipe after recording the signal; the watcher, woken by it,
//   calls kest_signal_wake_hook (the thread library ends the waits that want
//   signals), outside any runtime. A full pipe drops the byte: the watcher
//   is awake already.
// - kest_unblock_eintr links its call into `kicked` and sends the call's
//   thread KEST_UNBLOCK_SIGNAL, whose handler does nothing and is installed
//   without SA_RESTART, so the blocking system call returns EINTR. A signal
//   that lands just before the call enters the kernel is lost, so the
//   watcher sends it again every RESEND_MS while the call stays linked; the
//   call unlinks itself, under `kicked_lock`, before it leaves its blocking
//   section, so no signal is sent to a thread that has moved on except one
//   already on its way.
// - The host's own waits in a thread that runs signal handlers
//   (kest_domain_join) are linked into `host_waits`; the watcher broadcasts
//   each under its mutex, as the thread library's waits are woken through
//   kest_signal_wake_hook.
// - Lock order: kicked_lock is a leaf; host_waits_lock, then a wait's mutex.
//   The watcher blocks every signal.
// - Fork child: the pipe is shared with the parent, so the child makes its
//   own, and starts its own watcher if the parent had one.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal.h"
#include "kest/list.h"

std::atomic<void (*)(void)> kest_signal_wake_hook{[] {}};

namespace {

constexpr int RESEND_MS = 2;
constexpr char SIGNAL_BYTE = 's';
constexpr char KICK_BYTE = 'k';

// Written once under watch_lock before any reader can see them; read by the
// C handler as plain ints (a handler sees either -1 or the descriptor).
std::atomic<int> pipe_write{-1};
int pipe_read = -1;
bool watcher_running = false;  // guarded by watch_lock
pthread_t watcher;             // guarded by watch_lock
bool watcher_started = false;  // guarded by watch_lock: it runs its own code
pthread_cond_t watcher_started_cond = PTHREAD_COND_INITIALIZER;
pthread_mutex_t watch_lock = PTHREAD_MUTEX_INITIALIZER;

pthread_mutex_t kicked_lock = PTHREAD_MUTEX_INITIALIZER;
kest_eintr_call* kicked = nullptr;  // guarded by kicked_lock

pthread_mutex_t host_waits_lock = PTHREAD_MUTEX_INITIALIZER;
host_signal_wait* host_waits = nullptr;  // guarded by host_waits_lock

void wake_host_waits() {
  pthread_mutex_lock(&host_waits_lock);
  for (host_signal_wait* w = host_waits; w != nullptr; w = w->next) {
    pthread_mutex_lock(w->mutex);
    pthread_cond_broadcast(w->cond);
    pthread_mutex_unlock(w->mutex);
  }
  pthread_mutex_unlock(&host_waits_lock);
}

void nothing(int) {}

void wake_watcher(char byte) {
  int fd = pipe_write.load(std::memory_order_acquire);
  if (fd < 0) return;
  // The raw system call: write() is a cancellation point, and a thread
  // with a cancellation pending would unwind from inside the signal
  // handler. Not examined: a full pipe means the watcher has bytes to read.
  long n = syscall(SYS_write, fd, &byte, 1);
  (void)n;
}

void* watch(void*) {
  pthread_setname_np(pthread_self(), "kest-signals");
  pthread_mutex_lock(&watch_lock);
  watcher_started = true;
  pthread_cond_broadcast(&watcher_started_cond);
  pthread_mutex_unlock(&watch_lock);
  for (;;) {
    pthread_mutex_lock(&kicked_lock);
    const bool resending = kicked != nullptr;
    pthread_mutex_unlock(&kicked_lock);
    pollfd p{pipe_read, POLLIN, 0};
    int rc = poll(&p, 1, resending ? RESEND_MS : -1);
    if (rc < 0 && errno != EINTR) kest_fatal_error("signal watcher: poll failed (error %d)", errno);
    bool signalled = false;
    char bytes[64];
    ssize_t n;
    while ((n = read(pipe_read, bytes, sizeof bytes)) > 0)
      for (ssize_t i = 0; i < n; i++) signalled |= bytes[i] == SIGNAL_BYTE;
    if (signalled) {
      wake_host_waits();
      kest_signal_wake_hook.load(std::memory_order_acquire)();
    }
    pthread_mutex_lock(&kicked_lock);
    for (kest_eintr_call* c = kicked; c != nullptr; c = c->next) pthread_kill(c->thread, KEST_UNBLOCK_SIGNAL);
    pthread_mutex_unlock(&kicked_lock);
  }
  return nullptr;
}

// Makes the pipe and starts the watcher; the caller holds watch_lock. A
// failure is fatal: without it signals would not reach waiting threads.
void start_watcher_locked() {
  if (watcher_running) return;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) kest_fatal_error("signal watcher: cannot make its pipe (error %d)", errno);
  pipe_read = fds[0];
  pipe_write.store(fds[1], std::memory_order_release);
  // Joinable, never joined: it lives as long as the process.
  watcher_started = false;
  int rc;
  {
    // It starts with every signal blocked, as every helper thread does.
    kest_all_signals_blocked blocked("signal watcher");
    rc = pthread_create(&watcher, nullptr, watch, nullptr);
  }
  if (rc != 0) kest_fatal_error("signal watcher: cannot start its thread (error %d)", rc);
  watcher_running = true;
  // Return only once it runs its own code: until then it may be inside the C
  // library's (or a sanitizer's) thread start-up, holding its allocator's
  // locks, and a fork made meanwhile would leave them held in the child.
  while (!watcher_started) pthread_cond_wait(&watcher_started_cond, &watch_lock);
}

void install_unblock_handler_locked() {
  static bool installed = false;
  if (installed) return;
  struct sigaction sa {};
  sa.sa_handler = nothing;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the interrupted call returns EINTR
  if (sigaction(KEST_UNBLOCK_SIGNAL, &sa, nullptr) != 0)
    kest_fatal_error("kest_unblock_eintr: cannot install the handler of its signal (error %d)", errno);
  installed = true;
}

}  // namespace

void signal_watch_start(void) {
  pthread_mutex_lock(&watch_lock);
  start_watcher_locked();
  pthread_mutex_unlock(&watch_lock);
}

void signal_watch_note_signal(void) { wake_watcher(SIGNAL_BYTE); }

void signal_wait_link(host_signal_wait* w) {
  pthread_mutex_lock(&host_waits_lock);
  kest_list_push(host_waits, w);
  w->linked = true;
  pthread_mutex_unlock(&host_waits_lock);
}

void signal_wait_unlink(host_signal_wait* w) {
  pthread_mutex_lock(&host_waits_lock);
  if (w->linked) kest_list_remove(host_waits, w);
  w->linked = false;
  pthread_mutex_unlock(&host_waits_lock);
}

void eintr_call_prepare(kest_eintr_call* c) {
  c->thread = pthread_self();
  c->linked = false;
  c->next = nullptr;
  c->prev = nullptr;
  pthread_mutex_lock(&watch_lock);
  start_watcher_locked();
  install_unblock_handler_locked();
  pthread_mutex_unlock(&watch_lock);
}

void eintr_call_finish(kest_eintr_call* c) {
  pthread_mutex_lock(&kicked_lock);
  if (c->linked) {
    kest_list_remove(kicked, c);
    c->linked = false;
  }
  pthread_mutex_unlock(&kicked_lock);
}

void kest_unblock_eintr(void* call) {
  auto* c = static_cast<kest_eintr_call*>(call);
  pthread_mutex_lock(&kicked_lock);
  if (!c->linked) {
    kest_list_push(kicked, c);
    c->linked = true;
  }
  pthread_kill(c->thread, KEST_UNBLOCK_SIGNAL);
  pthread_mutex_unlock(&kicked_lock);
  wake_watcher(KICK_BYTE);  // so that it starts repeating the signal
}

void signal_watch_reinit_after_fork(void) {
  pthread_mutex_init(&watch_lock, nullptr);
  pthread_cond_init(&watcher_started_cond, nullptr);
  pthread_mutex_init(&kicked_lock, nullptr);
  kicked = nullptr;  // the calls were the parent's threads'
  pthread_mutex_init(&host_waits_lock, nullptr);
  host_waits = nullptr;  // and so were the waits
  const bool had_watcher = watcher_running;
  watcher_running = false;
  int old_write = pipe_write.exchange(-1, std::memory_order_acq_rel);
  if (old_write >= 0) close(old_write);
  if (pipe_read >= 0) close(pipe_read);
  pipe_read = -1;
  if (had_watcher) signal_watch_start();
}
