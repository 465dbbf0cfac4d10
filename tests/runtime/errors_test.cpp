// Errors: kest_check_error, exception formatting, fatal errors, a raise with
// no handler, stack overflow and backtraces.
#include <cerrno>
#include <cstring>

#include "host_fixture.h"

using namespace host_test;

namespace {

class HostErrors : public HostTest {
 protected:
  void SetUp() override {
    // The runtime has threads of its own by now; a death test re-runs the
    // test binary instead of forking it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HostTest::SetUp();
  }
};

TEST_F(HostErrors, CheckErrorRaisesSystemErrorWithContextAndSystemMessage) {
  for (int rc : {ENOENT, EAGAIN, EINVAL, ENOMEM, EPERM}) {
    SCOPED_TRACE(rc);
    value r = protect([rc] {
      kest_check_error(rc, "Thing.open");
      return kest_unit;
    });
    value exn = exception_of(r);
    ASSERT_TRUE(kest_exception_is(exn, KEST_EXN_SYSTEM_ERROR)) << formatted(exn);
    EXPECT_EQ(string_of(kest_exception_arg(exn)), std::string("Thing.open: ") + std::strerror(rc));
  }
  value ok = protect([] {
    kest_check_error(0, "Thing.open");
    return kest_value_of_int(5);
  });
  EXPECT_EQ(ok, kest_value_of_int(5));
}

// A size whose bytes would wrap around is refused as memory no block can
// have, not allocated small and written past its end.
TEST_F(HostErrors, AnAllocationNoHeaderCanCountRaisesOutOfMemory) {
  const struct {
    const char* call;
    std::function<value()> make;
  } cases[] = {
      {"kest_alloc", [] { return kest_alloc(UINTPTR_MAX / 2, 0); }},
      {"kest_alloc_string_len", [] { return kest_alloc_string_len("x", UINTPTR_MAX - 4); }},
      {"kest_alloc_custom", [] { return kest_alloc_custom(&tracked_ops, UINTPTR_MAX - 4, 0, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_TRUE(kest_exception_is(exception_of(protect(c.make)), KEST_EXN_OUT_OF_MEMORY));
  }
  EXPECT_EQ(kest_int_of_value(kest_field(kest_alloc_1(0, kest_value_of_int(3)), 0)), 3);
}

TEST_F(HostErrors, StrerrorWritesTheSystemMessage) {
  char buf[128];
  EXPECT_STREQ(kest_strerror(ENOENT, buf, sizeof buf), std::strerror(ENOENT));
}

TEST_F(HostErrors, RaisingHelpersMakeTheirExceptionsAndFormatReadably) {
  struct row {
    const char* name;
    value (*raise)();
    const char* formatted;
  };
  const row rows[] = {
      {"failwith", []() -> value { kest_failwith("bad input"); }, "Failure(\"bad input\")"},
      {"invalid_argument", []() -> value { kest_invalid_argument("index"); },
       "InvalidArgument(\"index\")"},
      {"out_of_memory", []() -> value { kest_raise_out_of_memory(); }, "OutOfMemory"},
      {"stack_overflow", []() -> value { kest_raise_stack_overflow(); }, "StackOverflow"},
      {"own, integer", []() -> value { kest_raise(kest_exception_new("Own", kest_value_of_int(-3))); },
       "Own(-3)"},
      {"own, block",
       []() -> value { kest_raise(kest_exception_new("Own", kest_alloc_2(0, kest_unit, kest_unit))); },
       "Own(_)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    value exn = exception_of(protect(r.raise));
    EXPECT_EQ(formatted(exn), r.formatted);
  }
}

// Every allocation collects here, so each part of an exception must be
// rooted while the next part is allocated.
class HostErrorsCollectingAlways : public HostParamsTest {
  void adjust(kest_runtime_params& p) override { p.gc_threshold_words = 1; }
};

TEST_F(HostErrorsCollectingAlways, ExceptionsKeepTheirPartsThroughCollections) {
  value exn = exception_of(protect([]() -> value { kest_failwith("bad input"); }));
  kest_local_roots roots(exn);
  for (int i = 0; i < 4; i++) kest_alloc_string("Garbage");  // would reuse a lost part
  EXPECT_EQ(formatted(exn), "Failure(\"bad input\")");
}

TEST_F(HostErrors, CallbackExnReturnsRaisesAsResultsAndCallbackReraises) {
  body raiser = []() -> value { kest_failwith("from a closure"); };
  value clos = closure_of(&raiser);
  kest_local_roots guard(clos);
  value r = kest_callback_exn(clos, kest_unit);
  EXPECT_EQ(formatted(exception_of(r)), "Failure(\"from a closure\")");
  value again = protect([&] { return kest_callback(clos, kest_unit); });
  EXPECT_EQ(formatted(exception_of(again)), "Failure(\"from a closure\")");
}

TEST_F(HostErrors, RaiseWithNoHandlerIsAFatalErrorNamingTheException) {
  EXPECT_DEATH(kest_failwith("nobody catches this"), "fatal error.*Failure.*nobody catches this");
  EXPECT_DEATH(kest_raise(kest_exception_new("HostTest.Orphan", kest_unit)),
               "fatal error.*HostTest.Orphan");
}

TEST_F(HostErrors, FatalErrorPrintsItsMessageAndEndsTheProcess) {
  EXPECT_DEATH(kest_fatal_error("cannot go on: %d", 17), "kest: fatal error: cannot go on: 17");
}

// ---- handler state that a thread switch could lose ---------------------------
// A thread library moves these fields between threads; when it gets one wrong,
// the host must stop at once rather than unwind into the wrong frames.
value lose_external_raise(value, value) {
  kest_state->external_raise = kest_state->external_raise->prev;
  return kest_unit;
}
value lose_c_stack(value, value) {
  kest_state->c_stack = kest_state->c_stack->prev;
  return kest_unit;
}
value leak_root_frame(value, value) {
  static value slot = kest_unit;
  static kest_root_frame frame{nullptr, 1, {&slot}};
  kest_push_root_frame(&frame);
  return kest_unit;  // returns with the frame still pushed
}
void pop_outer_frame_first() {
  value a = kest_unit, b = kest_unit;
  kest_root_frame outer{nullptr, 1, {&a}}, inner{nullptr, 1, {&b}};
  kest_push_root_frame(&outer);
  kest_push_root_frame(&inner);
  kest_pop_root_frame(&outer);
}

TEST_F(HostErrors, LostHandlerStateOrRootFramesAreFatal) {
  struct lost_case {
    const char* name;
    void (*run)();
    const char* message;
  };
  const lost_case cases[] = {
      {"external_raise", [] { kest_callback_exn(kest_alloc_closure(lose_external_raise, kest_unit), kest_unit); },
       "fatal error: kest_callback_exn"},
      {"c_stack", [] { kest_callback_exn(kest_alloc_closure(lose_c_stack, kest_unit), kest_unit); },
       "fatal error: kest_callback_exn"},
      {"frame outliving its callback",
       [] { kest_callback_exn(kest_alloc_closure(leak_root_frame, kest_unit), kest_unit); },
       "fatal error: .*local-root frame"},
      {"frame popped out of order", pop_outer_frame_first, "fatal error: .*local-root frame"},
  };
  for (const lost_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.run(), c.message);
  }
}

// ---- stack overflow ---------------------------------------------------------
// Language code that pushes temporaries until the stack is full, run under
// each kind of handler: the raise must unwind the stack to the handler's
// depth, or every later push would overflow too.
value push_forever(value /*env*/, value /*arg*/) {
  for (intptr_t i = 0;; i++) kest_stack_push(kest_value_of_int(i));
}

TEST_F(HostErrors, PushingPastTheLanguageStackRaisesStackOverflowAndUnwinds) {
  struct handler_case {
    const char* name;
    value (*run)();
  };
  const handler_case handlers[] = {
      {"kest_callback_exn",
       [] { return kest_callback_exn(kest_alloc_closure(push_forever, kest_unit), kest_unit); }},
      {"kest_protect", [] {
         return kest_protect([](void*) { return push_forever(kest_unit, kest_unit); }, nullptr);
       }},
  };
  kest_stack* stack = kest_state->current_stack;
  ASSERT_NE(stack, nullptr);
  for (const handler_case& h : handlers) {
    SCOPED_TRACE(h.name);
    const intptr_t sp_before = stack->sp;
    value r = h.run();
    EXPECT_TRUE(kest_exception_is(exception_of(r), KEST_EXN_STACK_OVERFLOW));
    EXPECT_EQ(kest_state->current_stack, stack);
    ASSERT_EQ(stack->sp, sp_before) << "the raise left the stack full";
    // The runtime carries on.
    kest_stack_push(kest_value_of_int(9));
    EXPECT_EQ(kest_stack_pop(), kest_value_of_int(9));
    kest_collect();
  }
}

// Language code recursing through the host without end.
value recurse(value env, value depth) {
  kest_stack_push(depth);  // a temporary, like a real frame's
  value r = kest_callback(kest_field(env, 0), kest_value_of_int(kest_int_of_value(depth) + 1));
  kest_stack_pop();
  return r;
}

TEST_F(HostErrors, UnboundedRecursionRaisesStackOverflowAndTheRuntimeCarriesOn) {
  watchdog dog("unbounded recursion");
  // env is a block holding the closure itself.
  value cell = kest_alloc(1, 0), clos = kest_unit;
  kest_local_roots guard(cell, clos);
  clos = kest_alloc_closure(recurse, cell);
  kest_modify(&kest_field(cell, 0), clos);
  const intptr_t sp_before = kest_state->current_stack->sp;
  value r = kest_callback_exn(clos, kest_value_of_int(0));
  EXPECT_TRUE(kest_exception_is(exception_of(r), KEST_EXN_STACK_OVERFLOW));
  EXPECT_EQ(kest_state->current_stack->sp, sp_before);
  kest_collect();
  body fine = [] { return kest_value_of_int(3); };
  EXPECT_EQ(kest_callback(closure_of(&fine), kest_unit), kest_value_of_int(3));
}

// ---- backtraces ---------------------------------------------------------------
[[noreturn]] void raise_tracked_from_here() {
  kest_raise(kest_exception_new("HostTest.Traced", make_tracked(1)));
}

TEST_F(HostErrors, BacktraceRecordsTheRaiseAndKeepsTheLastException) {
  kest_record_backtrace(1);
  value r = protect([]() -> value { raise_tracked_from_here(); });
  value exn = exception_of(r);
  EXPECT_TRUE(kest_exception_is(exn, "HostTest.Traced"));
  EXPECT_GT(kest_state->backtrace_pos, 0);
  EXPECT_NE(kest_state->backtrace_buffer, nullptr);
  EXPECT_EQ(kest_state->backtrace_last_exn, exn);

  // The last exception is a root: what it carries survives.
  churn(5000);
  kest_collect();
  EXPECT_EQ(finalized(1), 0);
  EXPECT_EQ(tracked_id(kest_exception_arg(kest_state->backtrace_last_exn)), 1);

  testing::internal::CaptureStderr();
  kest_print_exception_backtrace();
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("raise_tracked_from_here"), std::string::npos) << printed;
  EXPECT_NE(printed.find("errors_test.cpp"), std::string::npos) << printed;
}

}  // namespace

// A C++ throw of any type is turned into Failure, with the handler state and
// the language stack as they were.
TEST_F(HostErrors, ForeignThrowOfAnyTypeBecomesFailure) {
  kest_exn_context* raise_before = kest_state->external_raise;
  kest_c_stack_link* link_before = kest_state->c_stack;
  intptr_t sp_before = kest_state->current_stack->sp;
  value thrower = kest_alloc_closure([](value, value) -> value { throw 7; }, kest_unit);
  value r = kest_callback_exn(thrower, kest_unit);
  EXPECT_EQ(formatted(exception_of(r)), "Failure(\"unexpected C++ exception: not a std::exception\")");
  EXPECT_EQ(kest_state->external_raise, raise_before);
  EXPECT_EQ(kest_state->c_stack, link_before);
  EXPECT_EQ(kest_state->current_stack->sp, sp_before);
}

namespace {

// A setting asked for in the environment decides over the parameters; one
// that is not understood is said once on standard error, whether or not
// warnings are on, and changes nothing.
TEST(HostSettings, EnvironmentSettingsDecideAndABadOneSaysSo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* variable;
    const char* text;
    int param;          // runtime_warnings or gc_check, as the parameters ask
    int in_force;       // what the runtime then uses
    const char* said;   // on standard error
  } cases[] = {
      {"KEST_RUNTIME_WARNINGS", "1", 0, 1, "^$"},
      {"KEST_RUNTIME_WARNINGS", "0", 1, 0, "^$"},
      {"KEST_RUNTIME_WARNINGS", "yes", 0, 0,
       "^\\[kest\\] KEST_RUNTIME_WARNINGS ignored: 1 turns runtime warnings on, 0 off\n$"},
      {"KEST_GC_CHECK", "1", 0, 1, "^$"},
      {"KEST_GC_CHECK", "on", 1, 1, "^\\[kest\\] KEST_GC_CHECK ignored: 1 turns the heap checking mode on, 0 off\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.text);
    EXPECT_EXIT(
        {
          setenv(c.variable, c.text, 1);
          kest_runtime_params p = kest_default_params();
          if (std::string(c.variable) == "KEST_GC_CHECK") p.gc_check = c.param;
          else p.runtime_warnings = c.param;
          kest_runtime_init(&p);
          _exit(std::string(c.variable) == "KEST_GC_CHECK" ? kest_heap_checking : kest_runtime_warnings_active());
        },
        testing::ExitedWithCode(c.in_force), c.said);
  }
}

}  // namespace
