// Shared fixture of the host runtime tests: a runtime per test process, C++
// bodies run as language code, custom blocks whose finalizers are counted,
// gates that wait outside the runtime and a watchdog that turns a hang into a
// failure with a message.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "kest/kest.h"

namespace host_test {

// Generous: a loaded 2-core machine under a sanitizer is slow.
constexpr std::chrono::seconds kDeadline{60};

// ---- language code from C++ ---------------------------------------------
// A closure's environment carries a pointer to the body as a tagged integer:
// user-space addresses fit in 62 bits, and the collector never follows
// integers.
using body = std::function<value()>;

inline value pointer_as_value(const void* p) { return kest_value_of_int((intptr_t)p); }
template <class T>
T* value_as_pointer(value v) {
  return (T*)kest_int_of_value(v);
}

inline value run_body(value env, value /*arg*/) { return (*value_as_pointer<body>(env))(); }

// A closure that runs `*b` when called; `*b` must outlive every call.
inline value closure_of(body* b) { return kest_alloc_closure(run_body, pointer_as_value(b)); }

// Runs `b` under a handler; the result is a value or an exception result.
inline value protect(body b) {
  return kest_protect([](void* data) { return (*(body*)data)(); }, &b);
}

// The exception an exception result carries; fails the test otherwise.
inline value exception_of(value result) {
  EXPECT_TRUE(kest_is_exception_result(result)) << "expected an exception, got a value";
  return kest_is_exception_result(result) ? kest_exception_of_result(result) : kest_unit;
}

inline std::string string_of(value s) {
  return std::string(kest_string_bytes(s), kest_string_length(s));
}

inline std::string formatted(value exn) {
  char* text = kest_format_exception(exn);
  std::string s = text != nullptr ? text : "(null)";
  kest_stat_free(text);
  return s;
}

// ---- counted custom blocks ----------------------------------------------
// Each tracked block carries an id; its finalizer counts per id. The counters
// are atomic because the sweep runs in whichever thread leads a collection.
constexpr int kTrackedIds = 8192;
inline std::atomic<int> finalized_count[kTrackedIds];

inline void finalize_tracked(value v) {
  int64_t id = *(int64_t*)kest_custom_data(v);
  if (id >= 0 && id < kTrackedIds) finalized_count[id].fetch_add(1, std::memory_order_relaxed);
}
inline const kest_custom_operations tracked_ops = {
    "host_test.tracked", finalize_tracked, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

inline value make_tracked(int64_t id) {
  value v = kest_alloc_custom(&tracked_ops, sizeof(int64_t), 0, 1);
  *(int64_t*)kest_custom_data(v) = id;
  return v;
}
inline int64_t tracked_id(value v) { return *(int64_t*)kest_custom_data(v); }
inline int finalized(int64_t id) { return finalized_count[id].load(std::memory_order_relaxed); }

// Allocates unreachable blocks, so that a wrongly freed block is likely to be
// reused and overwritten before it is read again.
inline void churn(int blocks) {
  for (int i = 0; i < blocks; i++) kest_alloc_3(0, kest_value_of_int(i), kest_unit, kest_unit);
}

// ---- waiting outside the runtime -----------------------------------------
// A one-shot gate. wait() gives the domain's runtime up while it waits, so
// that collections proceed without the waiter.
struct gate {
  std::mutex m;
  std::condition_variable cv;
  bool is_open = false;

  void open() {
    std::lock_guard<std::mutex> g(m);
    is_open = true;
    cv.notify_all();
  }
  bool opened() {
    std::lock_guard<std::mutex> g(m);
    return is_open;
  }
  // In a thread that holds its domain's runtime.
  void wait() {
    kest_blocking_section outside;
    wait_unbound();
  }
  // In a thread that holds no runtime.
  void wait_unbound() {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [this] { return is_open; });
  }
};

// Polls (holding the runtime) and naps outside it until `done` holds; false
// when the deadline passes first.
inline bool wait_until(const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    kest_poll();
    kest_blocking_section outside;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Ends the process with a message if the scope lasts past the deadline: a
// hang in the runtime then fails the test instead of stalling the suite.
//
// The constructor returns once the watchdog's thread sleeps: a thread still
// starting up may hold an allocator lock, which a fork child would inherit
// held (sanitizer allocators have no at-fork handling).
class watchdog {
 public:
  explicit watchdog(const char* what, std::chrono::seconds limit = 2 * kDeadline)
      : what_(what), thread_([this, limit] {
          std::unique_lock<std::mutex> g(m_);
          waiting_ = true;
          cv_.notify_all();
          if (!cv_.wait_for(g, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s did not finish in time\n", what_);
            std::abort();
          }
        }) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return waiting_; });
  }
  ~watchdog() {
    {
      std::lock_guard<std::mutex> g(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  watchdog(const watchdog&) = delete;
  watchdog& operator=(const watchdog&) = delete;

 private:
  const char* what_;
  std::mutex m_;
  std::condition_variable cv_;
  bool waiting_ = false;  // the thread sleeps in its wait
  bool done_ = false;
  std::thread thread_;
};

// ---- fixtures -----------------------------------------------------------
class HostTest : public testing::Test {
 protected:
  void SetUp() override { kest_runtime_init(nullptr); }
};

// A runtime with chosen parameters: subclasses override adjust().
class HostParamsTest : public testing::Test {
 protected:
  virtual void adjust(kest_runtime_params& p) = 0;
  void SetUp() override {
    kest_runtime_params p = kest_default_params();
    adjust(p);
    kest_runtime_init(&p);
  }
};

// Reads from `fd` until `want` bytes came, the writer closed it, or the
// deadline passed.
inline std::string read_from(int fd, size_t want = SIZE_MAX) {
  std::string got;
  auto limit = std::chrono::steady_clock::now() + kDeadline;
  char buf[8192];
  while (got.size() < want && std::chrono::steady_clock::now() < limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, (size_t)n);
  }
  return got;
}

}  // namespace host_test
