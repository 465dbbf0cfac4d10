// Who gets the master lock next: a thread back from a blocking section beside
// threads that never block, a thread that keeps asking, a thread just made,
// and waiters that are slow to run, interrupted, cancelled, or forked away.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "thread_test_support.h"

namespace {

using kt::ThreadsTest;

uint64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

// Language threads whose descriptors stay rooted until joined.
struct thread_group {
  std::vector<value> descriptors;
  explicit thread_group(size_t n) : descriptors(n, kest_unit) {
    for (value& d : descriptors) kest_register_global_root(&d);
  }
  ~thread_group() {
    for (value& d : descriptors) kest_remove_global_root(&d);
  }
  void spawn(size_t i, std::function<void()> body) { kest_modify(&descriptors[i], kt::spawn(std::move(body))); }
  void join_all() {
    for (value d : descriptors) kt::join(d);
  }
};

// Threads that never block keep the runtime until something asks them for
// it. With the longest switch interval a tick comes once a second, so a
// thread back from a blocking section that waited for ticks would need
// minutes for its rounds (a tick per spinner each); asking, each return
// takes one patience and one switch.
TEST_F(ThreadsTest, AThreadBackFromABlockingSectionIsHandedTheRuntimeWithoutTicks) {
  ASSERT_EQ(kest_thread_set_switch_interval(KEST_THREAD_SWITCH_INTERVAL_MAX_MSEC), 0);
  for (int spinners : {1, 3}) {
    SCOPED_TRACE(spinners);
    constexpr int ROUNDS = 100;
    std::atomic<bool> stop{false};
    std::atomic<int> spinning{0}, rounds{0};
    thread_group group(spinners + 1);
    for (int i = 0; i < spinners; i++)
      group.spawn(i, [&] {
        spinning++;
        while (!stop.load()) kest_poll();
      });
    group.spawn(spinners, [&] {
      while (spinning.load() < spinners) {
        kest_blocking_section away;
      }
      for (int r = 0; r < ROUNDS; r++) {
        kest_blocking_section away;
        rounds++;
      }
    });
    EXPECT_TRUE(kt::wait_in_runtime([&] { return rounds.load() == ROUNDS; }));
    stop = true;
    group.join_all();
  }
}

// Threads back from blocking sections queue behind one another while the
// runtime is held; the first granted it then keeps it, never blocking
// again, and so does each after it. With no tick thread at all, each of the
// others still gets its turn: the first asker still queued asks the holder
// again once the holder has had its slice, and the grant that takes it off
// the queue hands that duty on to the asker behind it. Were the duty lost,
// every thread behind the first would wait for ever.
TEST_F(ThreadsTest, AskersQueuedBehindOthersGetTheirTurnsWithNoTickAtAll) {
  constexpr int ASKERS = 4;
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> outside{0}, ran{0};
  thread_group group(ASKERS);
  for (int i = 0; i < ASKERS; i++)
    group.spawn(i, [&] {
      {
        kest_blocking_section away;
        outside++;
        while (!go.load()) usleep(100);
      }
      ran++;
      while (!stop.load(std::memory_order_relaxed)) kest_poll();
    });
  ASSERT_TRUE(kt::wait_in_runtime([&] { return outside.load() == ASKERS; }));
  stop_tick_thread();
  go = true;
  // Holding the runtime: every one comes back, waits its patience and
  // queues, none asleep any more.
  st_masterlock& m = kt::domain0_lock();
  ASSERT_TRUE(kt::wait_outside([&] {
    return kt::read_under_mutex(m, [&] { return st_masterlock_waiters(&m) == ASKERS && m.sleepers == 0; });
  }));
  // Waited for outside the runtime, which a thread never asked gives up only
  // once told to stop.
  bool all_ran;
  {
    kest_blocking_section away;
    all_ran = kt::wait_outside([&] { return ran.load() == ASKERS; });
    stop = true;
  }
  group.join_all();
  EXPECT_TRUE(all_ran);
}

// A thread that keeps the runtime for long between its blocking calls asks
// only after others had as long: it does not get the runtime back after each
// call at the cost of the thread that never blocks.
TEST_F(ThreadsTest, AThreadThatKeepsAskingGetsNoMoreThanItsTurn) {
  constexpr uint64_t CHUNK_NS = 2000000;  // the asker's hold between calls
  std::atomic<bool> stop{false}, measuring{false};
  std::atomic<uint64_t> spinner_work{0}, asker_work{0};
  thread_group group(2);
  group.spawn(0, [&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (measuring.load(std::memory_order_relaxed)) spinner_work.fetch_add(1, std::memory_order_relaxed);
      (void)now_ns();
      kest_poll();
    }
  });
  group.spawn(1, [&] {
    while (!stop.load(std::memory_order_relaxed)) {
      {
        kest_blocking_section away;
      }
      // The same loop as the spinner's, for a fixed time.
      const uint64_t until = now_ns() + CHUNK_NS;
      while (now_ns() < until && !stop.load(std::memory_order_relaxed)) {
        if (measuring.load(std::memory_order_relaxed)) asker_work.fetch_add(1, std::memory_order_relaxed);
        kest_poll();
      }
    }
  });
  // At the default interval the ticks alone would give the asker about one
  // chunk per interval (a twentieth of the runtime), since it comes back from
  // each call to find the runtime held.
  {
    kest_blocking_section away;
    // From both threads' first turns on (their start may wait for a tick).
    while (spinner_work.load() == 0 || asker_work.load() == 0) {
      measuring = true;
      usleep(1000);
    }
    measuring = false;
    spinner_work = 0;
    asker_work = 0;
    measuring = true;
    usleep(1000000);
    measuring = false;
    stop = true;
  }
  group.join_all();
  const double total = (double)(spinner_work.load() + asker_work.load());
  ASSERT_GT(total, 0);
  const double asker_share = (double)asker_work.load() / total;
  // It gets about its turn, somewhat less (the switches are its cost);
  // asked back after each call it would get nearly all (a chunk against one
  // patience), and left to the ticks about a twentieth.
  EXPECT_LT(asker_share, 0.75);
  EXPECT_GT(asker_share, 0.15);
}

// Threads back from blocking sections keep the queue of askers full: the
// threads that never block still take turns among themselves, each holding
// the runtime about its share of the time they hold it together, rather
// than one of them keeping every turn the askers leave while the others
// wait for the queue to empty. Measured in time held (the statistics), so
// that a loaded machine stretches the window rather than the shares.
TEST_F(ThreadsTest, ThreadsThatNeverBlockShareTheRuntimeBesideManyThatKeepAsking) {
  constexpr int SPINNERS = 3, ASKERS = 16;
  constexpr uint64_t WINDOW_NS = 1000000000;  // held by the spinners together: rounds of turns
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  kest_thread_enable_stats(1);
  thread_group group(SPINNERS + ASKERS);
  for (int i = 0; i < SPINNERS; i++)
    group.spawn(i, [&] {
      started++;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 1000; k++) asm volatile("" ::: "memory");
        kest_poll();
      }
    });
  for (int i = 0; i < ASKERS; i++)
    group.spawn(SPINNERS + i, [&] {
      started++;
      while (!stop.load(std::memory_order_relaxed)) {
        kest_blocking_section away;
      }
    });
  auto held = [&] {
    std::vector<uint64_t> h(SPINNERS);
    for (int i = 0; i < SPINNERS; i++) h[i] = kt::stats_of(group.descriptors[i]).held_ns;
    return h;
  };
  ASSERT_TRUE(kt::wait_in_runtime([&] { return started.load() == SPINNERS + ASKERS; }));
  const std::vector<uint64_t> before = held();
  std::vector<uint64_t> during(SPINNERS);
  uint64_t total = 0;
  EXPECT_TRUE(kt::wait_in_runtime([&] {
    const std::vector<uint64_t> now = held();
    total = 0;
    for (int i = 0; i < SPINNERS; i++) total += during[i] = now[i] - before[i];
    return total >= WINDOW_NS;
  }));
  stop = true;
  group.join_all();
  kest_thread_enable_stats(0);
  ASSERT_GT(total, 0u);
  // A fair share is a third; one left out of the turns gets under a
  // thousandth.
  for (int i = 0; i < SPINNERS; i++) EXPECT_GT((double)during[i] / (double)total, 0.1) << "spinner " << i;
}

// A holder that makes threads keeps the runtime while each new thread comes
// to its first acquire, finds it held and queues behind the ones before it.
// Each new thread sleeps and is woken a few times on its way to parking;
// were every queued one to wake once a patience until its turn, making N
// threads would cost about N*N wake-ups (hundreds per thread at 300). Counted
// as the process's voluntary context switches (every thread's, the ended
// ones' too), which a loaded machine changes little: they are sleeps, not
// preemptions.
TEST_F(ThreadsTest, ThreadsMadeByAHolderThatKeepsTheRuntimeWakeOnlyAFewTimesEach) {
  constexpr int THREADS = 300;
  std::mutex gate_lock;
  std::condition_variable gate;
  int parked = 0;     // guarded by gate_lock
  bool open = false;  // guarded by gate_lock
  auto voluntary_switches = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (long)usage.ru_nvcsw;
  };
  thread_group group(THREADS);
  const long before = voluntary_switches();
  for (int i = 0; i < THREADS; i++)
    group.spawn(i, [&] {
      kest_blocking_section away;
      std::unique_lock<std::mutex> hold(gate_lock);
      if (++parked == THREADS) gate.notify_all();
      gate.wait(hold, [&] { return open; });
    });
  bool all_parked;
  {
    kest_blocking_section away;
    std::unique_lock<std::mutex> hold(gate_lock);
    all_parked = gate.wait_for(hold, kt::DEADLINE, [&] { return parked == THREADS; });
  }
  const long per_thread = (voluntary_switches() - before) / THREADS;
  {
    kest_blocking_section away;
    std::lock_guard<std::mutex> hold(gate_lock);
    open = true;
    gate.notify_all();
  }
  group.join_all();
  ASSERT_TRUE(all_parked);
  EXPECT_LT(per_thread, 30);
}

// The new thread is not waiting yet when its creator yields: the yield
// waits for it, and then hands the runtime over, every time.
TEST_F(ThreadsTest, AYieldRightAfterACreationLetsTheNewThreadRun) {
  for (int i = 0; i < 20; i++) {
    std::atomic<bool> ran{false};
    value th = kest_unit;
    kest_local_roots roots(th);
    th = kt::spawn([&] { ran = true; });
    kest_thread_yield(kest_unit);
    EXPECT_TRUE(ran.load()) << "creation " << i;
    kt::join(th);
  }
  EXPECT_EQ(st_masterlock_starting(&kt::domain0_lock()), 0u);
}

// Waiters that are slow to run once woken (a signal handler holds them up),
// and one that is cancelled while it waits, never leave a wake-up owed to
// nobody: every thread gets the lock its rounds need, one at a time, and the
// lock ends with no waiter. The patience decides whether waiters sleep on
// the lock's condition variable (the longest), ask at once (0), or both.
std::atomic<bool> handler_holds_up{false};
void hold_up(int) {
  const uint64_t until = now_ns() + 50000;
  while (handler_holds_up.load(std::memory_order_relaxed) && now_ns() < until) {
  }
}

// SIGUSR2's handler for the length of a test: what holds a waiter up.
struct holding_up_handler {
  struct sigaction old {};
  explicit holding_up_handler(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    EXPECT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  }
  ~holding_up_handler() { sigaction(SIGUSR2, &old, nullptr); }
};

TEST_F(ThreadsTest, NoWakeUpIsLostToAWaiterSlowToRunInterruptedOrCancelled) {
  holding_up_handler installed(hold_up);
  handler_holds_up = true;
  for (int patience : {0, (int)KEST_THREAD_SWITCH_PATIENCE_DEFAULT_USEC, (int)KEST_THREAD_SWITCH_PATIENCE_MAX_USEC}) {
    SCOPED_TRACE(patience);
    ASSERT_EQ(kest_thread_set_switch_patience(patience), 0);
    constexpr int THREADS = 4, ROUNDS = 1000;
    std::atomic<int> inside{0}, finished{0}, running{0};
    std::atomic<bool> cancelled_left{false};
    {
      kest_blocking_section away;
      std::vector<pthread_t> ids(THREADS);
      struct args_t {
        std::atomic<int>* inside;
        std::atomic<int>* finished;
        std::atomic<int>* running;
        std::atomic<bool>* cancelled_left;
        bool cancellable;
      };
      std::vector<args_t> args(THREADS);
      for (int t = 0; t < THREADS; t++) {
        args[t] = {&inside, &finished, &running, &cancelled_left, t == 0};
        ASSERT_EQ(pthread_create(&ids[t], nullptr,
                                 [](void* p) -> void* {
                                   args_t& a = *(args_t*)p;
                                   kest_init_domain_self(0);
                                   (*a.running)++;
                                   while (a.running->load() < THREADS) sched_yield();
                                   pthread_cleanup_push([](void* flag) { *(std::atomic<bool>*)flag = true; },
                                                        a.cancelled_left);
                                   for (int round = 0; round < ROUNDS; round++) {
                                     thread_lock_acquire(0);
                                     if (a.inside->fetch_add(1) != 0) abort();
                                     // Longer than a spin: others sleep.
                                     for (int i = 0; i < 5000; i++) asm volatile("" ::: "memory");
                                     a.inside->fetch_sub(1);
                                     thread_lock_release(0);
                                     // Outside the lock: where a cancellation takes effect.
                                     if (a.cancellable) pthread_testcancel();
                                   }
                                   pthread_cleanup_pop(0);
                                   (*a.finished)++;
                                   return nullptr;
                                 },
                                 &args[t]),
                  0);
      }
      // Interrupt the waiters at random while they take turns, and cancel
      // one of them in the middle; it takes effect only outside the lock.
      std::mt19937 pick(1234);
      while (running.load() < THREADS) usleep(100);
      for (int i = 0; finished.load() + (cancelled_left.load() ? 1 : 0) < THREADS; i++) {
        // A thread that has ended is not signalled (its identifier may be
        // reused); one that has not is still joinable, so its id is valid.
        if (i < 2000) pthread_kill(ids[1 + pick() % (THREADS - 1)], SIGUSR2);
        if (i == 20) pthread_cancel(ids[0]);
        usleep(100);
      }
      for (pthread_t id : ids) pthread_join(id, nullptr);
    }
    EXPECT_EQ(finished.load() + (cancelled_left.load() ? 1 : 0), THREADS);
    EXPECT_EQ(st_masterlock_waiters(&kt::domain0_lock()), 0u);
  }
  handler_holds_up = false;
}

// A release grants the word to the queued asker, which a signal handler then
// holds up: the word stays set for it, but nobody runs language code, so the
// watchdog must not take the thread that gave the runtime up (whose card is
// still the last installed) for a holder letting tick requests pass.
std::atomic<bool> handler_running{false}, handler_may_return{false};

// A native thread of domain 0 that takes the runtime once, then sets `ran`.
std::thread take_the_runtime_once(std::atomic<bool>& ran) {
  return std::thread([&ran] {
    kest_init_domain_self(0);
    thread_lock_acquire(0);
    ran = true;
    thread_lock_release(0);
  });
}
void hold_up_until_told(int) {
  handler_running = true;
  const uint64_t until = now_ns() + 2000000000u;
  while (!handler_may_return.load() && now_ns() < until) {
  }
}

TEST_F(ThreadsTest, AGrantToAThreadSlowToRunIsNoOverrunOfTheThreadThatGaveItUp) {
  holding_up_handler installed(hold_up_until_told);
  ASSERT_EQ(kest_thread_set_switch_interval(KEST_THREAD_SWITCH_INTERVAL_MIN_MSEC), 0);
  ASSERT_EQ(kest_thread_set_switch_patience(0), 0);
  // Overruns found after the release (by their passes' times).
  static std::atomic<uint64_t> released_at{UINT64_MAX};
  static std::atomic<int> overruns{0};
  kest_thread_event_hook_t hook = kest_thread_add_event_hook(
      [](const kest_thread_event* e, void*) {
        if (e->timestamp_ns > released_at.load()) overruns++;
      },
      KEST_THREAD_EVENT_OVERRUN, nullptr);
  ASSERT_NE(hook, 0u);
  kt::start_settled_tick_thread();
  st_masterlock& m = kt::domain0_lock();
  std::atomic<bool> asker_ran{false};
  std::thread asker = take_the_runtime_once(asker_ran);
  auto queued = [&] { return kt::read_under_mutex(m, [&] { return m.askers != nullptr; }); };
  // This thread holds the runtime without a safepoint while the asker waits,
  // a true overrun if it lasts: the waits are short, and a switch before the
  // release ends any episode of this hold.
  while (!queued()) {
  }
  pthread_kill(asker.native_handle(), SIGUSR2);
  while (!handler_running.load()) {
  }
  save_runtime_state();
  restore_runtime_state(caller_record());
  released_at = thread_event_clock();
  thread_lock_release(0);
  // Many passes of the tick thread while the grant waits for its thread.
  usleep(100000);
  const int seen = overruns.load();
  handler_may_return = true;
  asker.join();
  thread_lock_acquire(0);
  EXPECT_TRUE(asker_ran.load());
  EXPECT_EQ(seen, 0);
  kest_thread_remove_event_hook(hook);
}

// A yield frees the word and wakes the waiter asleep on it, which a signal
// handler then holds up for many switch intervals. The yielder's own sleep
// is bounded, but it must not take the free word back over the woken
// waiter: the yield would return having handed nothing over.
TEST_F(ThreadsTest, AYieldWaitsForTheWokenWaiterThatIsSlowToRun) {
  handler_running = false;
  handler_may_return = false;
  holding_up_handler installed(hold_up_until_told);
  ASSERT_EQ(kest_thread_set_switch_interval(KEST_THREAD_SWITCH_INTERVAL_MIN_MSEC), 0);
  // The waiter sleeps on the word rather than asking.
  ASSERT_EQ(kest_thread_set_switch_patience(KEST_THREAD_SWITCH_PATIENCE_MAX_USEC), 0);
  st_masterlock& m = kt::domain0_lock();
  std::atomic<bool> waiter_ran{false};
  std::thread waiter = take_the_runtime_once(waiter_ran);
  auto asleep = [&] { return kt::read_under_mutex(m, [&] { return m.sleepers == 1; }); };
  while (!asleep()) {
  }
  pthread_kill(waiter.native_handle(), SIGUSR2);
  while (!handler_running.load()) {
  }
  // Lets the waiter go on some thirty switch intervals after it was woken.
  std::thread releaser([] {
    usleep(30000);
    handler_may_return = true;
  });
  st_thread_yield(&m);
  EXPECT_TRUE(waiter_ran.load());
  releaser.join();
  thread_lock_release(0);
  waiter.join();
  thread_lock_acquire(0);
  EXPECT_EQ(st_masterlock_waiters(&m), 0u);
}

// A fork child's master lock starts with nothing of the parent's waits: no
// wake-up in flight, no asker, no starting thread. A parent thread that was
// being started would otherwise make the child's first yield wait for ever,
// and a wake-up left in flight would never be sent again.
TEST_F(ThreadsTest, AForkChildsMasterLockKeepsNoneOfTheParentsWaits) {
  st_masterlock& m = kt::domain0_lock();
  // The parent's state at the fork, as a forking holder can find it.
  st_masterlock_lock_mutex(&m, "test");
  m.woken = true;
  m.sleepers = 1;
  st_masterlock_unlock_mutex(&m, "test");
  st_masterlock_expect_starter(&m);
  pid_t pid = kest_fork();
  if (pid == 0) {
    int failed = 0;
    st_masterlock_lock_mutex(&m, "test");
    if (m.woken || m.sleepers != 0 || m.askers != nullptr) failed |= 1;
    st_masterlock_unlock_mutex(&m, "test");
    if (st_masterlock_starting(&m) != 0) failed |= 2;
    kest_thread_yield(kest_unit);  // would wait for the parent's starter
#ifndef KEST_TEST_TSAN
    // ThreadSanitizer cannot follow threads made in the child of a
    // multithreaded fork.
    static std::atomic<int> rounds{0};
    std::string err = kt::protect([] {
      value t = kest_unit;
      kest_local_roots roots(t);
      t = kest_thread_new(kt::closure_of([] {
        for (int i = 0; i < 100; i++) {
          kest_blocking_section away;
          rounds++;
        }
      }));
      kest_thread_yield(kest_unit);
      for (int i = 0; i < 100; i++) {
        kest_blocking_section away;
      }
      kest_thread_join(t);
    });
    if (!err.empty() || rounds.load() != 100) failed |= 4;
#endif
    _exit(failed);
  }
  st_masterlock_starter_failed(&m);
  st_masterlock_lock_mutex(&m, "test");
  m.woken = false;
  m.sleepers = 0;
  st_masterlock_unlock_mutex(&m, "test");
  int status = kt::wait_for_child(pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
