// Helpers shared by the thread library's tests: closures from C++ callables,
// running code under a handler, waiting without timing, ring inspection.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kest/fault.h"
#include "kest/kest.h"
#include "kest/threads.h"
#include "st_stubs.h"

#if defined(__SANITIZE_THREAD__)
#define KEST_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KEST_TEST_TSAN 1
#endif
#endif

namespace kt {

// Generous: tests assert eventual outcomes on a loaded machine.
constexpr std::chrono::seconds DEADLINE{60};

// An event log written by several system threads.
struct event_log {
  std::mutex lock;
  std::vector<std::string> events;
  void add(const std::string& e) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(e);
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(lock);
    return events;
  }
};

// A closure that calls `fn` with the closure's argument.
value closure_of(std::function<void(value arg)> fn);
value closure_of(std::function<void()> fn);

// Runs `fn` under a handler; "" if it returned, else the host's rendering of
// the exception it raised.
std::string protect(const std::function<void()>& fn);

// kest_thread_new under a handler; the test fails if it raises.
value spawn(std::function<void()> fn);
// kest_thread_join under a handler; the test fails if it raises.
void join(value descr);

// In a thread holding the runtime: gives the runtime up (in a blocking
// section) between tests of `pred`, until it holds or the deadline passes.
bool wait_in_runtime(const std::function<bool()>& pred);
// In a thread outside the runtime (or a plain system thread).
bool wait_outside(const std::function<bool()>& pred);

// Starts the caller's domain's tick thread and waits for its first request,
// by which time it has freed its argument record (leak counts stay exact).
void start_settled_tick_thread();

// The calling thread's record as kest_thread_key holds it; the test fails if
// the library's thread-local copy of it says otherwise.
kest_thread_t key_record();

// In a thread holding the runtime: waits (outside the runtime) for the fork
// child `pid` to end and returns its wait status; a child still running at
// the deadline is killed and -1 returned, so a hung child fails the test.
int wait_for_child(pid_t pid);

// The statistics of the thread of `descr`, and domain 0's sums; the test
// fails if they cannot be read.
kest_thread_stats stats_of(value descr);
kest_thread_stats domain0_sums();

// Domain 0's master lock.
st_masterlock& domain0_lock();

// What `read` returns, read under the master lock's mutex, where its holder
// writes the fields the hand-overs use.
template <class Read>
auto read_under_mutex(st_masterlock& m, Read read) {
  st_masterlock_lock_mutex(&m, "test");
  const auto value_read = read();
  st_masterlock_unlock_mutex(&m, "test");
  return value_read;
}

// Number of records in domain `dom`'s ring (0 without an active record).
int ring_size(int dom);
int thread_number(value descr);

// Sets up the runtime (the calling thread holds domain 0's runtime) and the
// library; tears down the tick thread so no thread outlives the test body.
class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace kt
