// Failure paths of POSIX calls and the bt-thread messages, through link-time
// wrapping: this executable links the library's objects with
// -Wl,--wrap=<symbol>, so the library's calls of these symbols land here.
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <sys/prctl.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "thread_test_support.h"

namespace {

// `calls` counts every call; `fail_in` n > 0 makes the n-th next call fail
// with `error`.
struct Wrapped {
  std::atomic<int> calls{0};
  std::atomic<int> fail_in{0};
  std::atomic<int> error{0};
  bool fails() {
    calls++;
    int n = fail_in.load();
    while (n > 0)
      if (fail_in.compare_exchange_weak(n, n - 1)) return n == 1;
    return false;
  }
  void arm(int nth, int err) {
    error = err;
    fail_in = nth;
  }
};

Wrapped mutex_init, cond_init, thread_create, name_call, key_create;

// Every sleep asked for, in milliseconds, with the thread that asked.
struct sleep_request {
  pthread_t thread;
  long msec;
};
std::mutex sleeps_lock;
std::vector<sleep_request> sleeps;
std::atomic<int> bt_exits{0}, bt_enters{0};
thread_local int bt_mode_queries = 0;

}  // namespace

extern "C" {
int __real_pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* a);
int __real_pthread_cond_init(pthread_cond_t* c, const pthread_condattr_t* a);
int __real_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg);
int __real_prctl(int option, ...);
int __real_pthread_key_create(pthread_key_t* key, void (*destructor)(void*));
void __real__Z17kest_bt_exit_vornv(void);
void __real__Z18kest_bt_enter_vornv(void);
int __real__Z30kest_bt_is_in_blocking_sectionv(void);
int __real_nanosleep(const struct timespec* request, struct timespec* remaining);

int __wrap_pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* a) {
  return mutex_init.fails() ? mutex_init.error.load() : __real_pthread_mutex_init(m, a);
}
int __wrap_pthread_cond_init(pthread_cond_t* c, const pthread_condattr_t* a) {
  return cond_init.fails() ? cond_init.error.load() : __real_pthread_cond_init(c, a);
}
int __wrap_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
  return thread_create.fails() ? thread_create.error.load() : __real_pthread_create(t, a, fn, arg);
}
int __wrap_prctl(int option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5) {
  if (name_call.fails()) {
    errno = name_call.error.load();
    return -1;
  }
  return __real_prctl(option, a2, a3, a4, a5);
}
int __wrap_pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  return key_create.fails() ? key_create.error.load() : __real_pthread_key_create(key, destructor);
}
int __wrap_nanosleep(const struct timespec* request, struct timespec* remaining) {
  {
    std::lock_guard<std::mutex> guard(sleeps_lock);
    sleeps.push_back({pthread_self(), request->tv_sec * 1000 + request->tv_nsec / 1000000});
  }
  return __real_nanosleep(request, remaining);
}
void __wrap__Z17kest_bt_exit_vornv(void) {
  bt_exits++;
  __real__Z17kest_bt_exit_vornv();
}
void __wrap__Z18kest_bt_enter_vornv(void) {
  bt_enters++;
  __real__Z18kest_bt_enter_vornv();
}
int __wrap__Z30kest_bt_is_in_blocking_sectionv(void) {
  bt_mode_queries++;
  return __real__Z30kest_bt_is_in_blocking_sectionv();
}
}

namespace {

using kt::ThreadsTest;

TEST(Initialize, FailedKeyCreationIsFatal) {
  kest_runtime_init(nullptr);
  EXPECT_DEATH(
      {
        key_create.arm(1, EAGAIN);
        kest_thread_initialize(kest_unit);
      },
      "kest_thread_initialize: failed to create the thread-specific key");
}

TEST_F(ThreadsTest, EventCreationFailingAtEachStepRaisesAndConsumesNoNumber) {
  struct Case {
    const char* step;
    std::function<void()> arm;
    const char* expected;
  };
  const Case cases[] = {
      {"allocation", [] { kest_fault_inject(KEST_FAULT_STAT_ALLOC, 1); },
       "SystemError(\"Thread.create: Cannot allocate memory\")"},
      {"mutex", [] { mutex_init.arm(1, EAGAIN); },
       "SystemError(\"Thread.create: Resource temporarily unavailable\")"},
      {"condition variable", [] { cond_init.arm(1, EBUSY); },
       "SystemError(\"Thread.create: Device or resource busy\")"},
  };
  for (const Case& c : cases) {
    kest_collect();
    const intptr_t live = kest_stat_live_count();
    const uintptr_t next_id = thread_next_id.load();
    c.arm();
    std::string err = kt::protect([] { kest_thread_new_descriptor(kest_unit); });
    kest_fault_clear();
    EXPECT_EQ(err, c.expected) << c.step;
    EXPECT_EQ(thread_next_id.load(), next_id) << c.step;
    EXPECT_EQ(kest_stat_live_count(), live) << c.step;
  }
  value d = kest_thread_new_descriptor(kest_unit);  // and then it works
  EXPECT_EQ(kt::thread_number(d), 1);
}

value return_unit(value, value) { return kest_unit; }

TEST_F(ThreadsTest, MasterLockCreationFailureInDomainSetUpRaisesWithItsContext) {
  value handle = kest_unit;
  kest_local_roots roots(handle);
  struct Case {
    Wrapped* call;
    int error;
    const char* expected;
  };
  const Case cases[] = {
      {&mutex_init, EAGAIN, "SystemError(\"kest_thread_domain_initialize_hook: Resource temporarily unavailable\")"},
      {&cond_init, ENOMEM, "SystemError(\"kest_thread_domain_initialize_hook: Cannot allocate memory\")"},
  };
  for (const Case& c : cases) {
    c.call->arm(1, c.error);
    handle = kest_domain_spawn(kest_alloc_closure(return_unit, kest_unit));
    EXPECT_EQ(kt::protect([&] { kest_domain_join(handle); }), c.expected);
    EXPECT_FALSE(thread_table[1].thread_lock.init);
  }
  // The slot works afterwards; the first set-up makes the lock and the
  // status event, a reuse of the slot only the event.
  for (int expected_inits : {2, 1}) {
    const int before = mutex_init.calls.load();
    handle = kest_domain_spawn(kest_alloc_closure(return_unit, kest_unit));
    EXPECT_EQ(kt::protect([&] { kest_domain_join(handle); }), "");
    EXPECT_EQ(mutex_init.calls.load() - before, expected_inits);
    EXPECT_TRUE(thread_table[1].thread_lock.init);
  }
}

TEST_F(ThreadsTest, FailedTickThreadCreationLeavesItStoppedSoTheNextCallRetries) {
  const intptr_t live = kest_stat_live_count();
  sigset_t before, after;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  thread_create.arm(1, EAGAIN);
  EXPECT_EQ(create_tick_thread(), EAGAIN);
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(thread_table[0].tick_thread_running, 0);
  EXPECT_EQ(kest_stat_live_count(), live);  // its argument record was freed
  EXPECT_EQ(sigismember(&before, SIGINT), sigismember(&after, SIGINT));

  thread_create.arm(1, EAGAIN);
  EXPECT_EQ(kt::protect([] { kest_thread_new(kest_unit); }),
            "SystemError(\"Thread.create: Resource temporarily unavailable\")");
  EXPECT_EQ(kt::ring_size(0), 1);

  EXPECT_EQ(create_tick_thread(), 0);
  EXPECT_EQ(thread_table[0].tick_thread_running, 1);
}

TEST_F(ThreadsTest, FailedSystemThreadCreationLeavesTheRingAsItWas) {
  kt::start_settled_tick_thread();
  kest_collect();
  const intptr_t live = kest_stat_live_count();
  kest_thread_t main = thread_table[0].active_thread;
  thread_create.arm(1, EAGAIN);
  EXPECT_EQ(kt::protect([] { kest_thread_new(kt::closure_of([] {})); }),
            "SystemError(\"Thread.create: Resource temporarily unavailable\")");
  EXPECT_EQ(thread_table[0].active_thread, main);
  EXPECT_EQ(main->next, main);
  EXPECT_EQ(main->prev, main);
  kest_collect();  // the descriptor made before the failure is garbage
  EXPECT_EQ(kest_stat_live_count(), live);
}

st_masterlock& domain0_lock() { return thread_table[0].thread_lock; }

TEST_F(ThreadsTest, BtThreadIsToldOnlyWhenItsModeChanges) {
  // Release with nobody waiting: the bt thread starts servicing; the next
  // acquire stops it.
  bt_exits = 0;
  bt_enters = 0;
  thread_lock_release(0);
  EXPECT_EQ(bt_exits.load(), 1);
  EXPECT_NE(kest_bt_is_in_blocking_section(), 0);
  thread_lock_acquire(0);
  EXPECT_EQ(bt_enters.load(), 1);
  EXPECT_EQ(kest_bt_is_in_blocking_section(), 0);

  // Release with a waiter: no message, and the mode is not even asked.
  bt_exits = 0;
  bt_enters = 0;
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    kest_init_domain_self(0);
    thread_lock_acquire(0);
    acquired = true;
    // Hand-back by yield: the yielder is counted as a waiter, so no message.
    thread_lock_release(0);
  });
  ASSERT_TRUE(kt::wait_outside([] { return st_masterlock_waiters(&domain0_lock()) == 1; }));
  bt_mode_queries = 0;
  st_thread_yield(&domain0_lock());
  EXPECT_EQ(bt_mode_queries, 0);
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(bt_exits.load(), 0);
  EXPECT_EQ(bt_enters.load(), 0);

  std::thread second([&] {
    kest_init_domain_self(0);
    thread_lock_acquire(0);
    thread_lock_release(0);
  });
  ASSERT_TRUE(kt::wait_outside([] { return st_masterlock_waiters(&domain0_lock()) == 1; }));
  bt_mode_queries = 0;
  thread_lock_release(0);
  EXPECT_EQ(bt_mode_queries, 0);
  second.join();
  thread_lock_acquire(0);
  EXPECT_EQ(bt_exits.load(), 1);   // the second thread's release, with nobody waiting
  EXPECT_EQ(bt_enters.load(), 1);  // this thread's acquire after it
}

// The sleeps of `thread` from the `from`-th request on, in milliseconds.
std::vector<long> sleeps_of(pthread_t thread, size_t from = 0) {
  std::lock_guard<std::mutex> guard(sleeps_lock);
  std::vector<long> out;
  for (size_t i = from; i < sleeps.size(); i++)
    if (pthread_equal(sleeps[i].thread, thread)) out.push_back(sleeps[i].msec);
  return out;
}

size_t sleep_count() {
  std::lock_guard<std::mutex> guard(sleeps_lock);
  return sleeps.size();
}

TEST_F(ThreadsTest, EveryTickThreadSleepsANewIntervalFromItsNextSleep) {
  ASSERT_EQ(kest_thread_set_switch_interval(40), 0);
  ASSERT_EQ(create_tick_thread(), 0);
  // A second domain with a tick thread of its own, kept until released.
  std::atomic<bool> other_ready{false}, release_other{false};
  pthread_t other_tick{};
  value handle = kest_unit;
  kest_local_roots roots(handle);
  handle = kest_domain_spawn(kt::closure_of([&] {
    EXPECT_EQ(create_tick_thread(), 0);
    other_tick = thread_table[kest_state->id].tick_thread_id;
    other_ready = true;
    EXPECT_TRUE(kt::wait_in_runtime([&] { return release_other.load(); }));
    kest_thread_cleanup(kest_unit);
  }));
  ASSERT_TRUE(kt::wait_in_runtime([&] { return other_ready.load(); }));
  const pthread_t ticks[] = {thread_table[0].tick_thread_id, other_tick};
  for (pthread_t t : ticks) ASSERT_TRUE(kt::wait_in_runtime([&] { return !sleeps_of(t).empty(); }));

  const size_t mark = sleep_count();
  ASSERT_EQ(kest_thread_set_switch_interval(3), 0);
  for (pthread_t t : ticks) {
    ASSERT_TRUE(kt::wait_in_runtime([&] { return sleeps_of(t, mark).size() >= 3; }));
    // At most one old interval, read just before the setting; then only the
    // new one.
    std::vector<long> after = sleeps_of(t, mark);
    if (after.front() == 40) after.erase(after.begin());
    for (long msec : after) EXPECT_EQ(msec, 3);
  }
  for (long msec : sleeps_of(ticks[0], 0)) EXPECT_TRUE(msec == 40 || msec == 3) << msec;

  release_other = true;
  EXPECT_EQ(kt::protect([&] { kest_domain_join(handle); }), "");
}

TEST_F(ThreadsTest, FailedNamingWarnsOnlyWithRuntimeWarningsOn) {
  value name = kest_unit;
  kest_local_roots roots(name);
  name = kest_alloc_string("refused");
  for (int warnings : {1, 0}) {
    kest_set_runtime_warnings(warnings);
    name_call.arm(1, EINVAL);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kest_set_current_thread_name(name), kest_unit);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, warnings ? "[vorn] error while setting thread name: Invalid argument\n" : "") << warnings;
  }
}

}  // namespace
