// Shared set-up of the thread module's tests: each test runs in a process of
// its own whose main thread holds domain 0's runtime.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "kest/kest.h"
#include "kest/thread.h"

class ThreadModule : public ::testing::Test {
 protected:
  void SetUp() override {
    kest_runtime_params params = kest_default_params();
    params.backtraces = 0;  // the report must be the one line alone
    kest_runtime_init(&params);
    kest::thread::init();
  }
};

// Runs `body` with a handler; returns the rendering of what it raised, or ""
// if it returned normally.
inline std::string raised_by(const std::function<void()>& body) {
  auto run = [](void* data) -> value {
    (*static_cast<const std::function<void()>*>(data))();
    return kest_unit;
  };
  value r = kest_protect(run, const_cast<std::function<void()>*>(&body));
  if (!kest_is_exception_result(r)) return "";
  char* text = kest_format_exception(kest_exception_of_result(r));
  std::string s = text;
  kest_stat_free(text);
  return s;
}

// Waits, with the runtime given up, for the fork child `pid` to end and
// returns its wait status; a child still running after a generous deadline
// is killed and -1 returned, so a hung child fails the test.
inline int wait_for_child(pid_t pid) {
  int status = 0;
  kest_blocking_section section;
  for (int ms = 0; ms < 60 * 1000; ms++) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    usleep(1000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// A closure whose environment is an integer naming a test-local action.
inline value closure_of(kest_code code, value env = kest_unit) {
  return kest_alloc_closure(code, env);
}

inline uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// Lets the domain's other threads (and other domains) run until `done`
// holds or a deadline generous enough for a loaded machine passes; whether
// it came to hold.
template <class Pred>
bool eventually(Pred done) {
  const uint64_t deadline = monotonic_ns() + 20'000'000'000;
  while (!done()) {
    if (monotonic_ns() > deadline) return false;
    kest::thread::yield();
    kest_blocking_section outside;
    usleep(200);
  }
  return true;
}
