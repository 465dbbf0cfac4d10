// The POSIX calls, the host's bt-thread calls and the tick thread's sleep
// (the last two have C linkage for this) that the wrap tests intercept at
// link time: the executable links the library's objects with
// -Wl,--wrap=<symbol>, so the library's calls of these land in
// wrapped_calls.cpp, which counts them and fails the armed one.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <vector>

namespace wrapped {

// `calls` counts every call; after arm(n, error[, object]) the n-th next call
// (on `object` only, when one is given) fails with `error`.
struct call {
  std::atomic<int> calls{0};
  // The calls on `counted_on` alone, once it is set.
  std::atomic<const void*> counted_on{nullptr};
  std::atomic<int> counted{0};
  std::atomic<int> fail_in{0};
  std::atomic<int> error{0};
  std::atomic<const void*> object{nullptr};
  bool fails(const void* on = nullptr) {
    calls++;
    if (on != nullptr && on == counted_on.load()) counted++;
    const void* target = object.load();
    if (target != nullptr && target != on) return false;
    int n = fail_in.load();
    while (n > 0)
      if (fail_in.compare_exchange_weak(n, n - 1)) return n == 1;
    return false;
  }
  void arm(int nth, int err, const void* on = nullptr) {
    error = err;
    object = on;
    fail_in = nth;
  }
  void disarm() {
    fail_in = 0;
    object = nullptr;
  }
  void count_on(const void* on) {
    counted = 0;
    counted_on = on;
  }
};

extern call mutex_init, cond_init, thread_create, name_call, key_create;
extern call mutex_lock, mutex_unlock, cond_wait, cond_clockwait, cond_signal, sigmask;
// Disarms every call above.
void disarm_all();

// The tick sleeps `thread` asked for from the `from`-th request of the
// process on, in milliseconds; how many requests the process made; and how
// many of `thread`'s sleeps lasted their whole interval (no stop cut them).
std::vector<long> sleeps_of(pthread_t thread, size_t from = 0);
size_t sleep_count();
int full_sleeps_of(pthread_t thread);

extern std::atomic<int> bt_exits, bt_enters;

// The timed waits the calling thread made on a condition variable: the
// clock each named (-1 for pthread_cond_timedwait, whose clock is the
// condition variable's) and its deadline.
struct timed_wait {
  clockid_t clock;
  timespec deadline;
};
extern thread_local std::vector<timed_wait> timed_waits;
extern thread_local int bt_mode_queries;

}  // namespace wrapped
