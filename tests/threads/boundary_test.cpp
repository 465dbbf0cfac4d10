// Misuse at the library's boundary, as an embedder calling the hooks and the
// primitives directly makes it: each mistake ends with a message naming the
// call and the rule, or is refused, instead of hanging or reading freed
// memory.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "thread_test_support.h"

namespace {

using kt::ThreadsTest;

// A blocking section entered or left out of turn would park another thread's
// state as the caller's, or wait for the master lock the caller holds.
TEST_F(ThreadsTest, BlockingSectionsCrossedOutOfTurnAreFatal) {
  // Re-executed children: some cases make threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string not_in = "kest_leave_blocking_section: the calling thread is not in a blocking section";
  const std::string already_in =
      "kest_enter_blocking_section: the calling thread is already in a blocking section";
  const std::string unknown = ": called from a system thread the thread library does not know \\(a native "
                              "thread must register with kest_c_thread_register first";
  // Runs `body` in a native thread while this one is outside, as
  // registration needs the runtime for a moment.
  auto in_native_thread = [](std::function<void()> body) {
    std::thread native(body);
    kest_blocking_section section;
    native.join();
  };
  // `call` in a native thread that registered and unregistered again.
  auto after_unregistering = [in_native_thread](void (*call)()) {
    return [in_native_thread, call] {
      in_native_thread([call] {
        ASSERT_EQ(kest_c_thread_register(), 1);
        ASSERT_EQ(kest_c_thread_unregister(), 1);
        call();
      });
    };
  };
  const struct {
    const char* name;
    std::function<void()> misuse;
    std::string message;
  } cases[] = {
      {"leave twice after one enter",
       [] {
         kest_enter_blocking_section();
         kest_leave_blocking_section();
         kest_leave_blocking_section();
       },
       not_in},
      {"leave without entering", [] { kest_leave_blocking_section(); }, not_in},
      {"enter twice",
       [] {
         kest_enter_blocking_section();
         kest_enter_blocking_section();
       },
       already_in},
      {"a registered thread leaves twice",
       [&] {
         in_native_thread([] {
           ASSERT_EQ(kest_c_thread_register(), 1);
           kest_leave_blocking_section();
           kest_leave_blocking_section();
         });
       },
       not_in},
      {"leave after unregistering", after_unregistering(kest_leave_blocking_section),
       "kest_leave_blocking_section" + unknown},
      // The host refuses it first: the thread does not hold the runtime.
      {"enter after unregistering", after_unregistering(kest_enter_blocking_section),
       already_in + ".*or is a native thread that does not hold the runtime \\(not registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.misuse(), c.message);
  }
}

// A thread in a blocking section that allocates, calls language code or
// polls while a language thread runs would change that thread's heap list,
// stack and handlers under it: each call is refused at once, naming itself.
TEST_F(ThreadsTest, HostCallsInsideABlockingSectionAreFatalWhileAnotherThreadRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static std::atomic<bool> allocating{false};
  const struct {
    const char* call;
    void (*inside)(value clos);
  } cases[] = {
      {"kest_alloc_string", [](value) { kest_alloc_string("made outside"); }},
      {"kest_callback_exn", [](value clos) { kest_callback_exn(clos, kest_unit); }},
      {"kest_poll", [](value) { kest_poll(); }},
      {"kest_domain_spawn", [](value clos) { kest_domain_spawn(clos); }},
      {"kest_domain_join", [](value clos) { kest_domain_join(clos); }},
      {"kest_install_signal_handler", [](value clos) { kest_install_signal_handler(SIGUSR2, clos); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_DEATH(
        {
          value clos = kt::closure_of([] {});
          kest_local_roots roots(clos);
          kt::spawn([] {
            allocating = true;
            for (;;) {
              kest_alloc_3(0, kest_unit, kest_unit, kest_unit);
              kest_poll();
            }
          });
          kest_enter_blocking_section();
          kt::wait_outside([] { return allocating.load(); });
          c.inside(clos);
        },
        std::string(c.call) +
            ": called from a thread that does not hold its domain's runtime \\(it is in a blocking section");
  }
}

// A thread of no domain has no domain state to read: each call says so
// rather than following a null one.
TEST_F(ThreadsTest, CallsFromAThreadOfNoDomainAreFatalNamingTheCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* call;
    void (*body)();
  } cases[] = {
      {"kest_interrupt_self", [] { kest_interrupt_self(); }},
      {"Thread.uncaught_exception", [] { kest_thread_uncaught_exception(kest_unit); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_DEATH(
        {
          kest_enter_blocking_section();
          std::thread(c.body).join();
        },
        std::string(c.call) + ": called from a system thread that belongs to no domain");
  }
  // The report reads the caller's record: from a blocking section too.
  EXPECT_DEATH(
      {
        kest_enter_blocking_section();
        kest_thread_uncaught_exception(kest_unit);
      },
      "Thread.uncaught_exception: called from a thread that does not hold its domain's runtime");
}

TEST(ThreadPrimitives, InitializingBeforeTheRuntimeIsFatalNamingTheCall) {
  EXPECT_DEATH(kest_thread_initialize(kest_unit),
               "kest_thread_initialize: called from a system thread that belongs to no domain \\(the runtime is not "
               "initialized");
}

// Before initialization there is no thread table and no record to read.
TEST(ThreadPrimitives, PrimitivesBeforeInitializationAreFatal) {
  kest_runtime_init(nullptr);
  const struct {
    const char* operation;
    std::function<void()> call;
  } cases[] = {
      {"Thread.create", [] { kest_thread_new(kt::closure_of([] {})); }},
      {"Thread.self", [] { kest_thread_self(kest_unit); }},
      {"Thread.yield", [] { kest_thread_yield(kest_unit); }},
      {"Thread.join", [] { kest_thread_join(kest_unit); }},
      {"kest_thread_cleanup", [] { kest_thread_cleanup(kest_unit); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    EXPECT_DEATH(c.call(), std::string(c.operation) + ": the thread library is not initialized \\(kest_thread_initialize must run first\\)");
  }
  // And it still initializes afterwards.
  kest_thread_initialize(kest_unit);
  EXPECT_EQ(kt::thread_number(kest_thread_self(kest_unit)), 0);
}

// An argument of the wrong kind is refused in the caller, before anything is
// made: the new thread would otherwise call a non-closure, and the name's
// bytes be read from an integer.
TEST_F(ThreadsTest, ArgumentsOfTheWrongKindRaiseInTheCallerAndStartNothing) {
  value text = kest_alloc_string("not a closure"), clos = kest_unit;
  kest_local_roots roots(text, clos);
  clos = kt::closure_of([] {});
  const uintptr_t next_id = thread_next_id.load();
  const struct {
    const char* name;
    std::function<void()> call;
    const char* raised;
  } cases[] = {
      {"create from an integer", [] { kest_thread_new(kest_value_of_int(1)); }, "InvalidArgument(\"Thread.create: not a closure\")"},
      {"create from a string", [&] { kest_thread_new(text); }, "InvalidArgument(\"Thread.create: not a closure\")"},
      {"name from an integer", [] { kest_set_current_thread_name(kest_value_of_int(1)); },
       "InvalidArgument(\"Thread.set_name: not a string\")"},
      {"name from a closure", [&] { kest_set_current_thread_name(clos); }, "InvalidArgument(\"Thread.set_name: not a string\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kt::protect(c.call), c.raised);
  }
  EXPECT_EQ(kt::ring_size(0), 1);
  EXPECT_EQ(thread_table[0].tick_thread_running, 0) << "no tick thread was started";
  EXPECT_EQ(thread_next_id.load(), next_id) << "no number was taken";
}

// C code cannot tell a descriptor from another value: every call that takes
// one refuses anything else with its status (or, for the primitives that
// return values, InvalidArgument), whatever it looks like from outside, and
// nothing is read through it.
TEST_F(ThreadsTest, CallsGivenAValueThatIsNoDescriptorRefuseIt) {
  value text = kest_alloc_string("no thread"), clos = kest_unit, lookalike = kest_unit, other_custom = kest_unit;
  kest_local_roots roots(text, clos, lookalike, other_custom);
  clos = kt::closure_of([] {});
  // Three fields of tag 0 like a descriptor, but no status block in the last.
  lookalike = kest_alloc_3(0, kest_value_of_int(1), kest_unit, text);
  static const kest_custom_operations other_ops = {"test.other", nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr};
  value custom = kest_alloc_custom(&other_ops, sizeof(st_event), 0, 1);
  other_custom = kest_alloc_3(0, kest_value_of_int(1), kest_unit, custom);
  const struct {
    const char* name;
    value v;
  } values[] = {{"the integer 7", kest_value_of_int(7)}, {"unit", kest_unit},         {"a string", text},
                {"a closure", clos},                     {"a look-alike", lookalike}, {"another custom block", other_custom}};
  for (const auto& c : values) {
    SCOPED_TRACE(c.name);
    const value v = c.v;
    EXPECT_EQ(kest_thread_is_descriptor(v), 0);
    kest_thread_state_info info{KEST_THREAD_STATE_RUNNING, "untouched"};
    EXPECT_EQ(kest_thread_get_state(v, &info), EINVAL);
    EXPECT_STREQ(info.blocked_in, "untouched");
    kest_thread_stats stats{};
    EXPECT_EQ(kest_thread_get_stats(v, &stats), EINVAL);
    kest_thread_histogram h{};
    EXPECT_EQ(kest_thread_get_wait_histogram(v, &h), EINVAL);
    EXPECT_EQ(kest_thread_get_hold_histogram(v, &h), EINVAL);
    EXPECT_EQ(kest_thread_native_id(v), -1);
    kest_thread_interrupt_counts before{}, after{};
    kest_thread_get_interrupt_counts(&before);
    EXPECT_EQ(kest_thread_interrupt(v, kest_exception_new("Stop", kest_unit)), EINVAL);
    kest_thread_get_interrupt_counts(&after);
    EXPECT_EQ(after.queued + after.dropped_ended + after.dropped_full,
              before.queued + before.dropped_ended + before.dropped_full);
    for (const char* op : {"Thread.id", "Thread.join", "Thread.name"}) {
      const std::string raised = kt::protect([&] {
        if (op == std::string("Thread.id")) kest_thread_id(v);
        else if (op == std::string("Thread.join")) kest_thread_join(v);
        else kest_thread_name(v);
      });
      EXPECT_EQ(raised, "InvalidArgument(\"" + std::string(op) + ": not a thread descriptor\")");
    }
  }
  // A descriptor still passes every one of them.
  value self = kest_thread_self(kest_unit);
  kest_thread_state_info info{};
  EXPECT_EQ(kest_thread_get_state(self, &info), 0);
  EXPECT_EQ(info.state, KEST_THREAD_STATE_RUNNING);
  EXPECT_GT(kest_thread_native_id(self), 0);
}

// Only a thread that registered can unregister. A domain's first thread or a
// language thread that tries is refused (0) and stays what it was: its record
// is its domain's and is freed when it ends, never here (freed here, a joiner
// would read freed memory and a pthread_exit would find the call chain gone).
TEST_F(ThreadsTest, UnregisteringAThreadThatDidNotRegisterIsRefused) {
  static std::atomic<int> refused{0};
  auto try_unregister = [] {
    kest_blocking_section section;
    if (kest_c_thread_unregister() == 0) refused++;
  };
  value main_descr = kest_thread_self(kest_unit), t = kest_unit, domain = kest_unit;
  kest_local_roots roots(main_descr, t, domain);

  // Domain 0's first thread: it goes on, and others still read its descriptor.
  try_unregister();
  static std::atomic<int> main_number{-1};
  t = kt::spawn([main_descr] { main_number = kt::thread_number(main_descr); });
  kt::join(t);
  EXPECT_EQ(main_number.load(), 0);
  EXPECT_EQ(kt::ring_size(0), 1);

  // Another domain's first thread: its domain runs threads afterwards and
  // stops as usual.
  domain = kest_domain_spawn(kt::closure_of([try_unregister] {
    try_unregister();
    kt::join(kt::spawn([] {}));
  }));
  EXPECT_EQ(kt::protect([&] { kest_domain_join(domain); }), "");

  // A language thread that then ends by pthread_exit, outside the runtime:
  // its joiner wakes and the domain goes on.
  t = kt::spawn([] {
    kest_enter_blocking_section();
    if (kest_c_thread_unregister() == 0) refused++;
    pthread_exit(nullptr);
  });
  kt::join(t);
  EXPECT_TRUE(kt::wait_in_runtime([] { return kt::ring_size(0) == 1; }));
  static std::atomic<bool> ran{false};
  kt::join(kt::spawn([] { ran = true; }));
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(refused.load(), 3);
}

}  // namespace
