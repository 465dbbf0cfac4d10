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

void sender() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);  // deliveries go to the runtime's threads
  pid_t self = getpid();
  while (!g_stop.load(std::memory_order_relaxed)) {
    bool sent_one = false;
    for (int k = 0; k < KINDS && g_sent_total.load(std::memory_order_relaxed) < g_limit; k++) {
      if (g_sent[k].load(std::memory_order_relaxed) != g_handled[k].load(std::memory_order_acquire)) continue;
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
      if (g_handled[k].load(std::memory_order_acquire) != g_sent[k].load(std::memory_order_relaxed)) return false;
    return true;
  };
  if (!wait_inside(all_handled, std::chrono::seconds(60))) {
    for (int k = 0; k < KINDS; k++)
      violation("signal %d: %llu sent, %llu handled (pending %d)", signal_number(k),
                (unsigned long long)g_sent[k].load(), (unsigned long long)g_handled[k].load(), kest_check_pending_signals());
  }
}

void signals_remove() {
  for (int k = 0; k < KINDS; k++) kest_remove_signal_handler(signal_number(k));
}

}  // namespace stress
