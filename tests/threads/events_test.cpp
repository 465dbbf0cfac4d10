// Thread events: the timeline that preemption, blocking sections, yields,
// joins, native threads, a domain's stop and a fork child report, checked for
// its order; and adding and removing hooks while threads run.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "events_timeline.h"
#include "st_thread_events.h"
#include "thread_test_support.h"

namespace {

using kt::ThreadsTest;

// Threads started by a workload, by number: their whole lives must be on the
// timeline.
struct started_threads {
  std::mutex lock;
  std::set<uintptr_t> numbers;
  void add(uintptr_t n) {
    std::lock_guard<std::mutex> g(lock);
    numbers.insert(n);
  }
  void add(value descr) { add((uintptr_t)kt::thread_number(descr)); }
};

// Spawns `n` threads running `body` and joins them all.
void spawn_and_join(started_threads& out, int n, const std::function<void()>& body) {
  std::vector<value> descrs(n, kest_unit);
  for (value& d : descrs) kest_register_global_root(&d);
  for (value& d : descrs) {
    d = kt::spawn(body);
    out.add(d);
  }
  for (value& d : descrs) kt::join(d);
  for (value& d : descrs) kest_remove_global_root(&d);
}

// Whether some thread in `threads` reports SUSPENDED and then READY with (or
// without, for `same_time` false) no time between them.
bool shows_suspension(const std::vector<kt::recorded_event>& events, const std::set<uintptr_t>& threads,
                      bool same_time) {
  for (uintptr_t n : threads) {
    std::vector<kt::recorded_event> mine = kt::of_thread(events, n);
    for (size_t i = 1; i < mine.size(); i++)
      if (mine[i - 1].kind == KEST_THREAD_EVENT_SUSPENDED && mine[i].kind == KEST_THREAD_EVENT_READY &&
          (mine[i - 1].at == mine[i].at) == same_time)
        return true;
  }
  return false;
}

// A thread reports EXITED after it has given the runtime up, so after its
// joiners may have woken: waits for those of `threads`, then stops.
void stop_after_exits(kt::timeline_recorder& recorder, const std::set<uintptr_t>& threads) {
  auto exited_all = [&] {
    std::set<uintptr_t> exited;
    for (const kt::recorded_event& e : recorder.events())
      if (e.kind == KEST_THREAD_EVENT_EXITED) exited.insert(e.thread);
    return std::includes(exited.begin(), exited.end(), threads.begin(), threads.end());
  };
  if (kest_state != nullptr && kest_domain_lock_is_mine()) EXPECT_TRUE(kt::wait_in_runtime(exited_all));
  else EXPECT_TRUE(kt::wait_outside(exited_all));
  recorder.stop();
}

struct workload {
  const char* name;
  std::function<void(started_threads&)> run;
  // What the timeline must show besides the general rules.
  std::function<bool(const std::vector<kt::recorded_event>&, const std::set<uintptr_t>&)> shows;
};

const workload WORKLOADS[] = {
    {"blocking sections",
     [](started_threads& out) {
       spawn_and_join(out, 3, [] {
         for (int i = 0; i < 20; i++) {
           kest_blocking_section section;
           usleep(200);
         }
       });
     },
     [](const std::vector<kt::recorded_event>& ev, const std::set<uintptr_t>& threads) {
       return shows_suspension(ev, threads, false);
     }},
    {"yields",
     [](started_threads& out) {
       static std::atomic<int> done{0};
       done = 0;
       spawn_and_join(out, 3, [] {
         for (int i = 0; i < 20; i++) {
           // Yield only with someone waiting (unless the others are done),
           // so that each yield hands the runtime over.
           auto end = std::chrono::steady_clock::now() + kt::DEADLINE;
           while (st_masterlock_waiters(&thread_table[0].thread_lock) == 0 && done.load() < 2 &&
                  std::chrono::steady_clock::now() < end) {
           }
           kest_thread_yield(kest_unit);
         }
         done++;
       });
     },
     [](const std::vector<kt::recorded_event>& ev, const std::set<uintptr_t>& threads) {
       return shows_suspension(ev, threads, true);
     }},
    {"joins",
     [](started_threads& out) {
       spawn_and_join(out, 2, [&out] {
         value inner = kest_unit;
         kest_local_roots roots(inner);
         inner = kt::spawn([] {
           kest_blocking_section section;
           usleep(5000);
         });
         out.add(inner);
         kt::join(inner);
       });
     },
     [](const std::vector<kt::recorded_event>& ev, const std::set<uintptr_t>&) {
       // Some joiner gave the runtime up before the joined thread last took
       // it (to end, waking its joiners) and became ready only after that.
       for (const kt::recorded_event& exited : ev) {
         if (exited.kind != KEST_THREAD_EVENT_EXITED) continue;
         const std::vector<kt::recorded_event> joined = kt::of_thread(ev, exited.thread);
         if (joined.size() < 3) continue;
         const uint64_t last_resumed = joined[joined.size() - 3].at;
         for (const kt::recorded_event& first : ev) {
           if (first.thread == exited.thread) continue;
           const std::vector<kt::recorded_event> w = kt::of_thread(ev, first.thread);
           for (size_t i = 1; i < w.size(); i++)
             if (w[i - 1].kind == KEST_THREAD_EVENT_SUSPENDED && w[i].kind == KEST_THREAD_EVENT_READY &&
                 w[i - 1].at <= last_resumed && w[i].at >= last_resumed)
               return true;
         }
       }
       return false;
     }},
    {"native threads",
     [](started_threads& out) {
       std::vector<std::thread> natives;
       kest_blocking_section outside;
       for (int k = 0; k < 3; k++)
         natives.emplace_back([&out] {
           ASSERT_EQ(kest_c_thread_register(), 1);
           for (int i = 0; i < 5; i++) {
             kest_leave_blocking_section();
             if (i == 0) out.add(kest_thread_self(kest_unit));
             kest_enter_blocking_section();
           }
           ASSERT_EQ(kest_c_thread_unregister(), 1);
         });
       for (std::thread& t : natives) t.join();
     },
     [](const std::vector<kt::recorded_event>& ev, const std::set<uintptr_t>& threads) {
       return shows_suspension(ev, threads, false);
     }},
};

TEST_F(ThreadsTest, EventsOfEachWorkloadComeInOrderAndOnlyResumedHoldsTheRuntime) {
  for (const workload& w : WORKLOADS) {
    SCOPED_TRACE(w.name);
    started_threads started;
    kt::timeline_recorder recorder;
    w.run(started);
    stop_after_exits(recorder, started.numbers);
    const std::vector<kt::recorded_event> events = recorder.events();
    EXPECT_EQ(kt::timeline_violation(events, started.numbers), "");
    EXPECT_TRUE(w.shows(events, started.numbers));
    for (const kt::recorded_event& e : events) {
      if (started.numbers.count(e.thread) == 0) continue;
      EXPECT_EQ(e.holding, e.kind == KEST_THREAD_EVENT_RESUMED) << "thread " << e.thread << " " << kt::event_name(e.kind);
    }
  }
}

TEST_F(ThreadsTest, TickReportsItsSwitchBeforeTheHolderSuspends) {
  ASSERT_EQ(kest_thread_set_switch_interval(2), 0);
  kt::timeline_recorder recorder;
  started_threads started;
  // Two threads that never block: they change places only at ticks.
  spawn_and_join(started, 2, [&recorder] {
    auto end = std::chrono::steady_clock::now() + kt::DEADLINE;
    while (recorder.seen(KEST_THREAD_EVENT_TICK) < 4 && std::chrono::steady_clock::now() < end) kest_poll();
  });
  stop_after_exits(recorder, started.numbers);
  kest_thread_set_switch_interval(KEST_THREAD_SWITCH_INTERVAL_DEFAULT_MSEC);
  const std::vector<kt::recorded_event> events = recorder.events();
  EXPECT_EQ(kt::timeline_violation(events, started.numbers), "");
  EXPECT_GE(recorder.seen(KEST_THREAD_EVENT_TICK), 4);
}

std::atomic<uintptr_t> domain_main_number{0};
started_threads* domain_threads = nullptr;

value domain_with_blocking_threads(value, value) {
  domain_main_number = (uintptr_t)kt::thread_number(kest_thread_self(kest_unit));
  for (int i = 0; i < 2; i++) {
    value d = kt::spawn([] {
      for (int j = 0; j < 5; j++) {
        kest_blocking_section section;
        usleep(1000);
      }
    });
    domain_threads->add(d);
  }
  return kest_unit;  // the stop joins them
}

TEST_F(ThreadsTest, StoppingDomainReportsItsThreadsWholeLivesUnderItsId) {
  started_threads started;
  domain_threads = &started;
  kt::timeline_recorder recorder;
  value handle = kest_unit;
  kest_local_roots roots(handle);
  handle = kest_domain_spawn(kest_alloc_closure(domain_with_blocking_threads, kest_unit));
  EXPECT_EQ(kt::protect([&] { kest_domain_join(handle); }), "");
  started.add(domain_main_number.load());
  stop_after_exits(recorder, started.numbers);
  const std::vector<kt::recorded_event> events = recorder.events();
  EXPECT_EQ(kt::timeline_violation(events, started.numbers), "");
  for (uintptr_t n : started.numbers)
    for (const kt::recorded_event& e : kt::of_thread(events, n)) EXPECT_EQ(e.domain, 1) << n;
  // The domain's first thread leaves the runtime after the two it joins.
  auto last_suspended = [&](uintptr_t n) {
    const std::vector<kt::recorded_event> mine = kt::of_thread(events, n);
    return mine.size() < 2 ? UINT64_MAX : mine[mine.size() - 2].at;
  };
  for (uintptr_t n : started.numbers) EXPECT_LE(last_suspended(n), last_suspended(domain_main_number)) << n;
}

TEST_F(ThreadsTest, ForkChildReportsItsThreadsInOrder) {
  kt::start_settled_tick_thread();
  pid_t pid = kest_fork();
  if (pid == 0) {
    int failed = 0;
    {
      kt::timeline_recorder recorder;
      started_threads started;
#ifndef KEST_TEST_TSAN
      // ThreadSanitizer cannot follow threads made in the child of a
      // multithreaded fork.
      std::string err = kt::protect([&] {
        value t = kest_unit;
        kest_local_roots roots(t);
        t = kest_thread_new(kt::closure_of([] {
          kest_blocking_section section;
          usleep(1000);
        }));
        started.add(t);
        kest_thread_join(t);
      });
      if (!err.empty()) failed |= 1;
#endif
      {
        kest_blocking_section section;
      }
      stop_after_exits(recorder, started.numbers);
      const std::vector<kt::recorded_event> events = recorder.events();
      if (kt::timeline_violation(events, started.numbers) != "") failed |= 2;
      const uintptr_t self = (uintptr_t)kt::thread_number(kest_thread_self(kest_unit));
      if (kt::of_thread(events, self).empty()) failed |= 4;
    }
    kest_thread_cleanup(kest_unit);
    _exit(failed);
  }
  ASSERT_GT(pid, 0);
  int status = kt::wait_for_child(pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed child checks (bits)";
}

// ---- adding and removing hooks -------------------------------------------

struct counted_user {
  std::atomic<bool> removed{false};
  std::atomic<int> calls{0};
  std::atomic<int> late_calls{0};
};

void counting_hook(const kest_thread_event*, void* arg) {
  auto* u = (counted_user*)arg;
  if (u->removed.load()) u->late_calls++;
  u->calls++;
}

TEST_F(ThreadsTest, RemovedHookIsNeverCalledAfterRemoveReturns) {
  static std::atomic<bool> stop{false};
  std::vector<value> busy(3, kest_unit);
  for (value& d : busy) {
    kest_register_global_root(&d);
    d = kt::spawn([] {
      while (!stop.load()) {
        kest_blocking_section section;
      }
    });
  }
  int late = 0;
  {
    kest_blocking_section outside;
    for (int round = 0; round < 200; round++) {
      auto* user = new counted_user;
      kest_thread_event_hook_t h = kest_thread_add_event_hook(counting_hook, KEST_THREAD_EVENT_ALL, user);
      ASSERT_NE(h, 0u);
      ASSERT_TRUE(kt::wait_outside([&] { return user->calls.load() > 0; }));
      ASSERT_EQ(kest_thread_remove_event_hook(h), 0);
      user->removed = true;
      // Any call still to come would now count as late, and (under
      // AddressSanitizer) touch freed memory.
      for (int i = 0; i < 50; i++) sched_yield();
      late += user->late_calls.load();
      delete user;
    }
  }
  stop = true;
  for (value& d : busy) {
    kt::join(d);
    kest_remove_global_root(&d);
  }
  EXPECT_EQ(late, 0);
}

std::atomic<int> remove_from_hook_result{0};
kest_thread_event_hook_t self_removing = 0;

void removing_hook(const kest_thread_event*, void*) {
  remove_from_hook_result = kest_thread_remove_event_hook(self_removing);
}

TEST_F(ThreadsTest, HookHandlesAreCheckedAndAHookCannotRemoveHooks) {
  EXPECT_EQ(kest_thread_add_event_hook(nullptr, KEST_THREAD_EVENT_ALL, nullptr), 0u);
  EXPECT_EQ(kest_thread_add_event_hook(counting_hook, 0, nullptr), 0u);
  EXPECT_EQ(kest_thread_add_event_hook(counting_hook, 1 << 20, nullptr), 0u);
  EXPECT_EQ(kest_thread_remove_event_hook(0), EINVAL);

  // The table holds a bounded number; a removed slot's old handle stays dead
  // when the slot is used again.
  counted_user user;
  std::vector<kest_thread_event_hook_t> handles;
  kest_thread_event_hook_t h;
  while ((h = kest_thread_add_event_hook(counting_hook, KEST_THREAD_EVENT_READY, &user)) != 0) handles.push_back(h);
  ASSERT_FALSE(handles.empty());
  ASSERT_LT(handles.size(), 1000u);
  EXPECT_EQ(kest_thread_remove_event_hook(handles[0]), 0);
  EXPECT_EQ(kest_thread_remove_event_hook(handles[0]), EINVAL);
  kest_thread_event_hook_t reused = kest_thread_add_event_hook(counting_hook, KEST_THREAD_EVENT_READY, &user);
  EXPECT_NE(reused, 0u);
  EXPECT_EQ(kest_thread_remove_event_hook(handles[0]), EINVAL);
  handles[0] = reused;
  for (kest_thread_event_hook_t x : handles) EXPECT_EQ(kest_thread_remove_event_hook(x), 0);

  self_removing = kest_thread_add_event_hook(removing_hook, KEST_THREAD_EVENT_SUSPENDED, nullptr);
  {
    kest_blocking_section section;
  }
  EXPECT_EQ(remove_from_hook_result.load(), EDEADLK);
  EXPECT_EQ(kest_thread_remove_event_hook(self_removing), 0);
  // With no hook left, the call sites' flag is clear again.
  EXPECT_FALSE(thread_events_on());
}

// A thread of the parent inside a hook when the process forks: the child
// must still be able to remove that hook (its call count names a thread the
// child does not have).
std::atomic<bool> hook_parked{false}, hook_release{false};
void parking_hook(const kest_thread_event*, void*) {
  if (hook_release.load()) return;
  hook_parked = true;
  while (!hook_release.load()) sched_yield();
}

TEST_F(ThreadsTest, ForkChildRemovesAHookAParentThreadWasInside) {
  kt::start_settled_tick_thread();
  value parked = kest_unit;
  kest_local_roots roots(parked);
  kest_thread_event_hook_t h = kest_thread_add_event_hook(parking_hook, KEST_THREAD_EVENT_EXITED, nullptr);
  ASSERT_NE(h, 0u);
  parked = kt::spawn([] {});
  ASSERT_TRUE(kt::wait_in_runtime([] { return hook_parked.load(); }));
  pid_t pid = kest_fork();
  if (pid == 0) {
    hook_release = true;  // nobody runs the parent's call here
    _exit(kest_thread_remove_event_hook(h) == 0 ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = kt::wait_for_child(pid);
  hook_release = true;
  kt::join(parked);
  EXPECT_EQ(kest_thread_remove_event_hook(h), 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung in remove: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A hook that reaches a cancellation point (it writes a line) in a thread
// whose cancellation is pending: the request must act only once the thread
// is out of the library, at a cancellation point of its own. Acting in the
// hook would leave the master lock's mutex held (a tick's hand-over) or the
// hook's call counted as under way (a blocking section), so that the domain,
// or the hook's removal, would wait for ever.
int devnull = -1;
void writing_hook(const kest_thread_event*, void*) { (void)!write(devnull, "event\n", 6); }

TEST_F(ThreadsTest, CancellationPendingAtAHookActsOnlyOutsideTheLibrary) {
  devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  kt::start_settled_tick_thread();
  static std::atomic<bool> other_ran{false}, past_step{false};
  const struct {
    const char* name;
    void (*step)();  // runs with the cancellation pending
  } cases[] = {
      // The other thread waits for the runtime, which only a tick's
      // hand-over gives it while this one spins.
      {"a tick's hand-over", [] { while (!other_ran.load()) kest_poll(); }},
      {"a blocking section", [] { kest_blocking_section section; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    other_ran = false;
    past_step = false;
    const kest_thread_event_hook_t h = kest_thread_add_event_hook(writing_hook, KEST_THREAD_EVENT_ALL, nullptr);
    ASSERT_NE(h, 0u);
    value t = kest_unit;
    kest_local_roots roots(t);
    t = kt::spawn([step = c.step] {
      kt::spawn([] { other_ran = true; });
      pthread_cancel(pthread_self());
      step();
      past_step = true;
      for (;;) {
        kest_blocking_section section;
        pthread_testcancel();
      }
    });
    kt::join(t);
    EXPECT_TRUE(past_step.load());
    std::atomic<int> removed{-1};
    std::thread remover([h, &removed] { removed = kest_thread_remove_event_hook(h); });
    const bool returned = kt::wait_in_runtime([&] { return removed.load() != -1; });
    if (returned) remover.join();
    else remover.detach();
    EXPECT_TRUE(returned) << "kest_thread_remove_event_hook does not return";
    EXPECT_EQ(removed.load(), 0);
    ASSERT_TRUE(kt::wait_in_runtime([] { return other_ran.load(); }));
    kt::join(kt::spawn([] {}));
  }
  close(devnull);
}

}  // namespace
