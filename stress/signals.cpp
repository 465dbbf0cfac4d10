// Signals sent to the process while the mix runs, with a language-level
// handler that checks where it runs and counts each delivery.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "parts.h"

namespace stress {

namespace {

constexpr int KINDS = 4;
int signal_number(int k) {
  static const int fixed[2] = {SIGUSR1, SIGUSR2};
  return k < 2 ? fixed[k] : SIGRTMIN + (k - 2);
}

// sent: by the sender only; handled: by handlers, read by the sender, which
// sends a number again only once its last delivery was handled (the kernel,
// and ThreadSanitizer's own queue, merge deliveries of one number that wait
// together, and this count must be exact).
std::atomic<uint64_t> g_sent[KINDS], g_handled[KINDS];
// Under ThreadSanitizer only, and only by the sender: deliveries written off
// as lost before they reached the runtime. ThreadSanitizer holds each signal
// for its thread and sometimes never passes it on (up to a quarter of a
// percent of the mix's deliveries on a loaded machine, several numbers at
// once, the runtime's C handler never run: its pending flag stays clear;
// the other builds never lose one). A delivery outstanding for
// WRITE_OFF with nothing recorded by the runtime is written off so that the
// run goes on; one handled after all is taken back. Elsewhere nothing is
// ever written off and every delivery must be handled.
std::atomic<uint64_t> g_written_off[KINDS];
constexpr auto WRITE_OFF = std::chrono::seconds(2);
// When each kind was last sent: by the sender, read by signals_finish once it
// has joined the sender.
std::chrono::steady_clock::time_point g_last_sent[KINDS];
std::atomic<uint64_t> g_sent_total{0};
std::atomic<bool> g_stop{false};
uint64_t g_limit = 0;
std::thread g_sender;

value on_signal(value env, value signo) {
  int k = (int)kest_int_of_value(env);
  if (kest_int_of_value(signo) != signal_number(k)) violation("handler %d called with signal %ld", k, (long)kest_int_of_value(signo));
  if (!is_driver_thread() || kest_bt_is_self())
    violation("signal %d handled in a thread of the runtime's own (tick or bt)", signal_number(k));
  if (!kest_domain_lock_is_mine()) violation("signal %d handled by a thread that does not hold its domain", signal_number(k));
  language_section inside;
  uint64_t handled = g_handled[k].fetch_add(1, std::memory_order_acq_rel) + 1;
  if (handled > g_sent[k].load(std::memory_order_acquire))
    violation("signal %d handled %llu times, sent fewer", signal_number(k), (unsigned long long)handled);
  count(OP_SIGNAL_HANDLED);
  return kest_unit;
}

// Whether kind k's last delivery is done with (handled, or under
// ThreadSanitizer written off), so that the next may be sent.
bool settled(int k) {
  uint64_t sent = g_sent[k].load(std::memory_order_relaxed);
  uint64_t handled = g_handled[k].load(std::memory_order_acquire);
  uint64_t off = g_written_off[k].load(std::memory_order_relaxed);
  if (handled + off > sent) {  // a written-off delivery was handled after all
    g_written_off[k].fetch_sub(1, std::memory_order_relaxed);
    count(OP_SIGNAL_LOST_TSAN, (uint64_t)-1);
    off--;
  }
  if (handled + off == sent) return true;
  // The process's pending flag, whichever thread runs the handlers (the
  // sender runs none).
  if (under_tsan && kest_signals_are_pending.load(std::memory_order_acquire) == 0 &&
      std::chrono::steady_clock::now() - g_last_sent[k] >= WRITE_OFF) {
    g_written_off[k].fetch_add(1, std::memory_order_relaxed);
    count(OP_SIGNAL_LOST_TSAN);
    return true;
  }
  return false;
}

void sender() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);  // deliveries go to the runtime's threads
  pid_t self = getpid();
  while (!g_stop.load(std::memory_order_relaxed)) {
    bool sent_one = false;
    for (int k = 0; k < KINDS && g_sent_total.load(std::memory_order_relaxed) < g_limit; k++) {
      if (!settled(k)) continue;
      g_last_sent[k] = std::chrono::steady_clock::now();
      // Counted before it is sent: the handler may run before kill returns.
      g_sent[k].fetch_add(1, std::memory_order_release);
      g_sent_total.fetch_add(1, std::memory_order_relaxed);
      count(OP_SIGNAL_SENT);
      kill(self, signal_number(k));
      sent_one = true;
    }
    if (g_sent_total.load(std::memory_order_relaxed) >= g_limit) break;
    timespec ts{0, sent_one ? 20000 : 100000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace

namespace {
sigset_t run_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int k = 0; k < KINDS; k++) sigaddset(&set, signal_number(k));
  return set;
}
}  // namespace

void thread_ends_early() {
  if (!under_tsan) return;
  sigset_t set = run_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

making_early_ending_threads::making_early_ending_threads() {
  if (!under_tsan) return;
  sigset_t set = run_signals();
  pthread_sigmask(SIG_BLOCK, &set, &saved_);
}
making_early_ending_threads::~making_early_ending_threads() {
  if (under_tsan) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void signals_install() {
  for (int k = 0; k < KINDS; k++)
    kest_install_signal_handler(signal_number(k), kest_alloc_closure(on_signal, kest_value_of_int(k)));
}

void signals_start(uint64_t limit) {
  g_limit = limit;
  g_stop.store(false, std::memory_order_relaxed);
  g_sender = std::thread(sender);
}

bool signals_all_sent() { return g_sent_total.load(std::memory_order_relaxed) >= g_limit; }

void signals_finish() {
  g_stop.store(true, std::memory_order_relaxed);
  {
    kest_blocking_section outside;
    g_sender.join();
  }
  auto all_handled = [] {
    for (int k = 0; k < KINDS; k++)
      if (!settled(k)) return false;
    return true;
  };
  if (!wait_inside(all_handled, std::chrono::seconds(60))) {
    for (int k = 0; k < KINDS; k++)
      violation("signal %d: %llu sent, %llu handled, %llu written off (the runtime has deliveries pending: %d)",
                signal_number(k), (unsigned long long)g_sent[k].load(), (unsigned long long)g_handled[k].load(),
                (unsigned long long)g_written_off[k].load(), kest_signals_are_pending.load());
  }
}

void signals_remove() {
  for (int k = 0; k < KINDS; k++) kest_remove_signal_handler(signal_number(k));
}

}  // namespace stress
