// A run that stops making progress (a join, lock or fork child that never
// returns) would otherwise end only at the test's time-out, without a word:
// the watchdog reports it with the seed and the counts, then aborts.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "parts.h"

namespace stress {

namespace {

// Generous: a loaded machine under ThreadSanitizer is slow, never this slow.
constexpr auto STALL_LIMIT = std::chrono::seconds(120);

std::mutex g_lock;  // guards g_stop; the watchdog waits on g_wake
std::condition_variable g_wake;
bool g_stop = false;
std::thread g_watchdog;

// Signals keep coming while everything else is stuck: they do not count.
uint64_t progress() { return total_ops() - counted(OP_SIGNAL_SENT) - counted(OP_SIGNAL_HANDLED); }

void watch() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);  // the run's signals are for its own threads
  std::unique_lock<std::mutex> g(g_lock);
  uint64_t last = progress();
  auto since = std::chrono::steady_clock::now();
  while (!g_stop) {
    g_wake.wait_for(g, std::chrono::seconds(1));
    uint64_t now = progress();
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= STALL_LIMIT) {
      violation("no progress for %lld s: a thread waits for ever", (long long)STALL_LIMIT.count());
      print_counts();
      print_replay();
      fflush(stdout);
      abort();
    }
  }
}

}  // namespace

void watchdog_start() { g_watchdog = std::thread(watch); }

void watchdog_stop() {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_stop = true;
  }
  g_wake.notify_one();
  g_watchdog.join();
}

}  // namespace stress
