// Registration of foreign system threads with domain 0.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "events_timeline.h"
#include "thread_test_support.h"

namespace {

using kt::ThreadsTest;

TEST(ForeignThreads, RegistrationBeforeInitializationIsRefused) {
  kest_runtime_init(nullptr);
  int registered = -1, unregistered = -1;
  std::thread([&] {
    registered = kest_c_thread_register();
    unregistered = kest_c_thread_unregister();
  }).join();
  EXPECT_EQ(registered, 0);
  EXPECT_EQ(unregistered, 0);
  EXPECT_FALSE(threads_initialized.load());
}

int other_number() {
  kest_thread_t main = thread_table[0].active_thread;
  return kt::thread_number(main->next->descr);
}

TEST_F(ThreadsTest, ForeignThreadRegistersUnregistersAndRegistersAgain) {
  EXPECT_EQ(kest_c_thread_register(), 0);  // the main thread is known
  static std::atomic<int> from_language_thread{-1};
  kt::join(kt::spawn([] { from_language_thread = kest_c_thread_register(); }));
  EXPECT_EQ(from_language_thread.load(), 0);
  kest_thread_cleanup(kest_unit);

  std::atomic<int> step{0};
  std::atomic<int> results[5];
  std::thread foreign([&] {
    results[0] = kest_c_thread_register();
    results[1] = kest_c_thread_register();  // already known
    // Outside the runtime, as in a blocking section.
    EXPECT_FALSE(kest_domain_lock_is_mine());
    EXPECT_NE(kt::key_record(), nullptr);
    step = 1;
    kt::wait_outside([&] { return step.load() == 2; });
    results[2] = kest_c_thread_unregister();
    EXPECT_EQ(kt::key_record(), nullptr);
    results[3] = kest_c_thread_unregister();  // unknown now
    results[4] = kest_c_thread_register();
    step = 3;
    kt::wait_outside([&] { return step.load() == 4; });
    kest_c_thread_unregister();
    step = 5;
  });
  ASSERT_TRUE(kt::wait_in_runtime([&] { return step.load() == 1; }));
  EXPECT_EQ(results[0].load(), 1);
  EXPECT_EQ(results[1].load(), 0);
  EXPECT_EQ(kt::ring_size(0), 2);
  EXPECT_EQ(thread_table[0].tick_thread_running, 1);
  const int first = other_number();

  step = 2;
  ASSERT_TRUE(kt::wait_in_runtime([&] { return step.load() == 3; }));
  EXPECT_EQ(results[2].load(), 1);
  EXPECT_EQ(results[3].load(), 0);
  EXPECT_EQ(results[4].load(), 1);
  EXPECT_EQ(kt::ring_size(0), 2);
  EXPECT_GT(other_number(), first);

  step = 4;
  ASSERT_TRUE(kt::wait_in_runtime([&] { return step.load() == 5; }));
  foreign.join();
  EXPECT_EQ(kt::ring_size(0), 1);
}

constexpr int NATIVE_THREADS = 6;
constexpr int CYCLES = 20;
value published[NATIVE_THREADS];

TEST_F(ThreadsTest, ManyForeignThreadsRegisterAtOnceAndLanguageThreadsJoinThem) {
  static std::atomic<int> publishes{0}, joins{0}, finished{0};
  static std::atomic<bool> go{false};
  for (value& v : published) {
    v = kest_unit;
    kest_register_global_root(&v);
  }
  std::vector<std::thread> natives;
  for (int k = 0; k < NATIVE_THREADS; k++) {
    natives.emplace_back([k] {
      for (int i = 0; i < CYCLES; i++) {
        ASSERT_EQ(kest_c_thread_register(), 1);
        if (i == CYCLES - 1) {
          // Take the runtime to hand the descriptor to language code.
          kest_leave_blocking_section();
          kest_modify(&published[k], kest_thread_self(kest_unit));
          publishes++;
          kest_enter_blocking_section();
          kt::wait_outside([] { return go.load(); });
        }
        ASSERT_EQ(kest_c_thread_unregister(), 1);
      }
      finished++;
    });
  }
  std::vector<value> joiners(NATIVE_THREADS, kest_unit);
  for (int k = 0; k < NATIVE_THREADS; k++) {
    value d = kt::spawn([k] {
      kt::wait_in_runtime([k] { return published[k] != kest_unit; });
      kt::join(published[k]);
      joins++;
    });
    joiners[k] = d;
    kest_register_global_root(&joiners[k]);
  }
  ASSERT_TRUE(kt::wait_in_runtime([] { return publishes.load() == NATIVE_THREADS; }));
  go = true;
  for (value& d : joiners) kt::join(d);
  EXPECT_EQ(joins.load(), NATIVE_THREADS);
  ASSERT_TRUE(kt::wait_in_runtime([] { return finished.load() == NATIVE_THREADS; }));
  for (auto& t : natives) t.join();
  EXPECT_EQ(kt::ring_size(0), 1);
  for (value& d : joiners) kest_remove_global_root(&d);
  for (value& v : published) kest_remove_global_root(&v);
}

TEST_F(ThreadsTest, FailedDescriptorDuringRegistrationIsARefusal) {
  // With backtraces on, the failed raise makes a backtrace buffer in the
  // state the registering thread installed: the refusal must free it too.
  kest_record_backtrace(1);
  kt::start_settled_tick_thread();
  kest_collect();
  const intptr_t live = kest_stat_live_count();
  std::atomic<int> step{0};
  int refused = -1, accepted = -1;
  std::thread foreign([&] {
    kest_fault_inject(KEST_FAULT_HEAP, 1);  // the termination status
    refused = kest_c_thread_register();
    kest_fault_clear();
    EXPECT_EQ(kt::key_record(), nullptr);
    step = 1;
    kt::wait_outside([&] { return step.load() == 2; });
    accepted = kest_c_thread_register();
    kest_c_thread_unregister();
    step = 3;
  });
  ASSERT_TRUE(kt::wait_in_runtime([&] { return step.load() == 1; }));
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(kt::ring_size(0), 1);
  EXPECT_EQ(kest_stat_live_count(), live);
  step = 2;
  ASSERT_TRUE(kt::wait_in_runtime([&] { return step.load() == 3; }));
  foreign.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(kt::ring_size(0), 1);
}

// Registration must leave a native thread's alternate signal stack as it
// found it: its own is kept (and is still there after unregistering), and a
// thread without one has none again afterwards.
TEST_F(ThreadsTest, UnregisteredThreadHasTheSignalStackItHadBefore) {
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "a stack of its own" : "no stack");
    stack_t before{}, registered{}, after{};
    int reg = -1, unreg = -1;
    std::thread native([&] {
      std::vector<char> mine(64 * 1024);
      if (own) {
        stack_t ss{};
        ss.ss_sp = mine.data();
        ss.ss_size = mine.size();
        sigaltstack(&ss, nullptr);
      }
      sigaltstack(nullptr, &before);
      reg = kest_c_thread_register();
      sigaltstack(nullptr, &registered);
      unreg = kest_c_thread_unregister();
      sigaltstack(nullptr, &after);
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    });
    {
      kest_blocking_section section;  // registration needs the runtime a moment
      native.join();
    }
    EXPECT_EQ(reg, 1);
    EXPECT_EQ(unreg, 1);
    EXPECT_EQ(registered.ss_flags & SS_DISABLE, 0) << "a registered thread has an alternate signal stack";
    if (own) {
      EXPECT_EQ(registered.ss_sp, before.ss_sp) << "its own one";
    }
    EXPECT_EQ(after.ss_sp, before.ss_sp);
    EXPECT_EQ(after.ss_size, before.ss_size);
    EXPECT_EQ(after.ss_flags, before.ss_flags);
  }
}

// A registered thread that ends without unregistering still runs the exit
// sequence as it ends: its record leaves the ring, its descriptor's joiners
// wake, and EXITED is reported; the process goes on. The thread has no
// alternate signal stack of its own (not even a sanitizer's), so the library
// makes it one, which must not outlive the thread.
TEST_F(ThreadsTest, RegisteredThreadEndingWithoutUnregisteringRunsItsExitSequence) {
  kt::timeline_recorder recorder(KEST_THREAD_EVENT_EXITED);
  static value descr = kest_unit;
  kest_register_global_root(&descr);
  int reg = -1;
  std::thread native([&] {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    reg = kest_c_thread_register();
    if (reg != 1) return;
    kest_leave_blocking_section();
    descr = kest_thread_self(kest_unit);
    kest_enter_blocking_section();
  });
  {
    kest_blocking_section section;
    native.join();
  }
  ASSERT_EQ(reg, 1);
  ASSERT_TRUE(kt::wait_in_runtime([] { return kt::ring_size(0) == 1; })) << "its record stays in the ring";
  kt::join(descr);  // returns: its status was triggered
  const uintptr_t number = (uintptr_t)kt::thread_number(descr);
  EXPECT_TRUE(kt::wait_in_runtime([&] {
    for (const kt::recorded_event& e : recorder.events())
      if (e.thread == number) return true;
    return false;
  })) << "no EXITED";
  static std::atomic<bool> ran{false};
  kt::join(kt::spawn([] { ran = true; }));
  EXPECT_TRUE(ran.load());
  kest_remove_global_root(&descr);
}

// A registered thread is outside the runtime until it leaves its blocking
// section: thread operations there would park another thread's state as its
// own or give up a domain lock it does not hold. They end the process,
// naming the operation and the rule; so does unregistering while holding the
// runtime, which would wait for the caller itself.
TEST_F(ThreadsTest, CallsFromThreadsThatMayNotMakeThemAreFatal) {
  // Re-executed children: a thread made in a forked child of this
  // multithreaded process is not safe under the sanitizers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string outside = ": called from a thread that does not hold its domain's runtime";
  const std::string holding = "kest_c_thread_unregister: the calling thread holds its domain's runtime";
  const struct {
    const char* name;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"create while registered", [] { kest_thread_new(kest_unit); }, "Thread.create" + outside},
      {"yield while registered", [] { kest_thread_yield(kest_unit); }, "Thread.yield" + outside},
      {"join while registered", [] { kest_thread_join(kest_unit); }, "Thread.join" + outside},
      {"cleanup while registered", [] { kest_thread_cleanup(kest_unit); }, "kest_thread_cleanup" + outside},
      {"unregister after taking the runtime back",
       [] {
         kest_leave_blocking_section();
         kest_c_thread_unregister();
       },
       holding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          std::thread native([&] {
            if (kest_c_thread_register() == 1) c.call();
          });
          kest_blocking_section section;  // registration needs the runtime a moment
          native.join();
        },
        c.message);
  }
  // A language thread (here the main one) holds its runtime too.
  EXPECT_DEATH(kest_c_thread_unregister(), holding);
}

}  // namespace
