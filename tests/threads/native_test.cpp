// The C interface (kest/native.h): statuses in place of raises, strings,
// roots, and the fatal error each misuse gets.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "kest/native.h"
#include "thread_test_support.h"

namespace {

using kt::ThreadsTest;

// The integer is unwrapped and wrapped again because a value is not a plain C integer: the
// argument 21 below comes back as the value of 42.
value doubled(value, value n) { return kest_value_of_int(2 * kest_int_of_value(n)); }
value fails(value, value) { kest_failwith("no such thing"); }
// A C++ exception, unlike the raise in fails. The call must turn it into a Failure that carries
// the what() text.
value throws(value, value) { throw std::runtime_error("thrown past the handler"); }

TEST_F(ThreadsTest, CallbackGivesTheResultOrTheExceptionAsAStatus) {
  struct Case {
    const char* name;
    kest_code code;
    int status;
    const char* rendered;  // of the exception; null: the result must be 42
  };
  const Case cases[] = {
      {"returns", doubled, KEST_C_OK, nullptr},
      {"raises", fails, KEST_C_RAISED, "Failure(\"no such thing\")"},
      {"throws C++", throws, KEST_C_RAISED, "Failure(\"unexpected C++ exception: thrown past the handler\")"},
  };
  for (const Case& c : cases) {
    // One variable receives either outcome: the closure's result on KEST_C_OK, the exception on
    // KEST_C_RAISED. The status must therefore be read before the value is interpreted.
    value result = kest_unit;
    EXPECT_EQ(kest_c_callback(kest_alloc_closure(c.code, kest_unit), kest_c_value_of_int(21), &result), c.status)
        << c.name;
    if (c.rendered == nullptr) {
      EXPECT_EQ(kest_c_int_of_value(result), 42) << c.name;
      continue;
    }
    char text[128];
    // The count returned leaves out the terminator, so it equals strlen of the rendering.
    EXPECT_EQ(kest_c_describe_exception(result, text, sizeof text), strlen(c.rendered)) << c.name;
    EXPECT_STREQ(text, c.rendered) << c.name;
    EXPECT_EQ(kest_c_exception_is(result, "Failure"), 1) << c.name;
    EXPECT_EQ(kest_c_exception_is(result, "OutOfMemory"), 0) << c.name;
  }
  EXPECT_TRUE(kest_domain_lock_is_mine());  // nothing unwound past the calls
}

TEST_F(ThreadsTest, DescribedExceptionIsTruncatedLikeSnprintf) {
  value exn = kest_unit;
  ASSERT_EQ(kest_c_callback(kest_alloc_closure(fails, kest_unit), kest_unit, &exn), KEST_C_RAISED);
  const std::string whole = "Failure(\"no such thing\")";
  char small[8];
  // Filled with a non-zero byte, so the terminator found below can only be one the call wrote.
  memset(small, 'x', sizeof small);
  // The return value is the full 24 characters although only 7 fit: the buffer gets "Failure" and
  // a terminator. A caller compares the count with its buffer's size to detect truncation.
  EXPECT_EQ(kest_c_describe_exception(exn, small, sizeof small), whole.size());
  EXPECT_STREQ(small, whole.substr(0, 7).c_str());
  char untouched = 'x';
  // With size 0 not even a terminator may be written, yet the length needed is still returned.
  EXPECT_EQ(kest_c_describe_exception(exn, &untouched, 0), whole.size());
  EXPECT_EQ(untouched, 'x');
}

TEST_F(ThreadsTest, StringsAndRootsSurviveCollections) {
  // The zero byte in the middle shows that the length comes from the count passed, not from a
  // search for a terminator. That is why the bytes are compared with memcmp below.
  const char bytes[] = {'a', '\0', 'b'};
  value local = kest_unit, global = kest_unit;
  struct kest_root_frame frame = {};
  frame.count = 1;
  // The frame holds the variable's address, not its value, so the string assigned to local after
  // the push is protected too.
  frame.slots[0] = &local;
  kest_c_push_roots(&frame);
  ASSERT_EQ(kest_c_register_global_root(&global), KEST_C_OK);
  ASSERT_EQ(kest_c_alloc_string(bytes, sizeof bytes, &local), KEST_C_OK);
  value made = kest_unit;
  ASSERT_EQ(kest_c_alloc_string("kept globally", 13, &made), KEST_C_OK);
  // Until this store the string in made is reachable from no root, so nothing that allocates may
  // come between its creation and here.
  kest_c_store_global_root(&global, made);
  // Each round leaves one unreachable string and forces a collection, so both kinds of root must
  // keep their strings through three of them.
  for (int i = 0; i < 3; i++) {
    value garbage;
    ASSERT_EQ(kest_c_alloc_string("garbage", 7, &garbage), KEST_C_OK);
    kest_collect();
  }
  EXPECT_EQ(kest_c_string_length(local), 3u);
  EXPECT_EQ(memcmp(kest_c_string_bytes(local), bytes, 3), 0);
  // One byte past the length: the string ends in a terminator that the length does not count, so
  // its bytes can be passed to C functions.
  EXPECT_EQ(kest_c_string_bytes(local)[3], '\0');
  EXPECT_STREQ(kest_c_string_bytes(global), "kept globally");
  value empty = kest_unit;  // no bytes to read: a null address is fine
  ASSERT_EQ(kest_c_alloc_string(nullptr, 0, &empty), KEST_C_OK);
  EXPECT_EQ(kest_c_string_length(empty), 0u);
  EXPECT_STREQ(kest_c_string_bytes(empty), "");
  // Both roots refer to variables of this function, so they are withdrawn before it returns.
  // Otherwise a later collection would read a dead stack slot.
  kest_c_remove_global_root(&global);
  kest_c_pop_roots(&frame);
  EXPECT_EQ(kest_c_int_of_value(kest_c_value_of_int(-7)), -7);
  EXPECT_EQ(kest_c_value_of_int(0), KEST_C_UNIT);
}

TEST_F(ThreadsTest, OutOfMemoryComesBackAsAStatusNotAnUnwinding) {
  value s = kest_unit, root = kest_unit;
  // Makes the next heap allocation fail. The call then hands back the exception through the same
  // address that would have received the string.
  kest_fault_inject(KEST_FAULT_HEAP, 1);
  EXPECT_EQ(kest_c_alloc_string("x", 1, &s), KEST_C_RAISED);
  EXPECT_EQ(kest_c_exception_is(s, "OutOfMemory"), 1);
  // Registering has no address through which to return an exception, so this failure has a status
  // of its own.
  kest_fault_inject(KEST_FAULT_GLOBAL_ROOT, 1);
  EXPECT_EQ(kest_c_register_global_root(&root), KEST_C_NO_MEMORY);
  kest_fault_clear();
  EXPECT_EQ(kest_c_register_global_root(&root), KEST_C_OK);  // nothing was left half-made
  kest_c_remove_global_root(&root);
  EXPECT_TRUE(kest_domain_lock_is_mine());
}

value raising_handler(value, value) { kest_failwith("raised by the handler"); }

TEST_F(ThreadsTest, PollRunsPendingHandlersAndReportsWhatTheyRaise) {
  // Left unset on purpose: with KEST_C_OK there is no exception to read from it.
  value unused;
  EXPECT_EQ(kest_c_poll(&unused), KEST_C_OK);
  kest_install_signal_handler(SIGUSR1, kest_alloc_closure(raising_handler, kest_unit));
  // raise returns only after the signal has been delivered to this thread, so the handler is
  // already pending when the poll below runs it.
  raise(SIGUSR1);
  value exn = kest_unit;
  EXPECT_EQ(kest_c_poll(&exn), KEST_C_RAISED);
  char text[64];
  kest_c_describe_exception(exn, text, sizeof text);
  EXPECT_STREQ(text, "Failure(\"raised by the handler\")");
  // Sent again so that the next poll has a handler to run.
  raise(SIGUSR1);
  EXPECT_EQ(kest_c_poll(nullptr), KEST_C_RAISED);  // the exception may be left unread
  kest_remove_signal_handler(SIGUSR1);
}

// Each misuse ends the process naming the call and the rule.
struct Misuse {
  // Also becomes the suffix of the generated test's name, so it must be unique and made of letters
  // and digits.
  const char* name;
  void (*call)();
  // Matched as a regular expression against what the dying process prints to stderr; a part of the
  // output is enough.
  const char* message;
};
void PrintTo(const Misuse& m, std::ostream* os) { *os << m.name; }
class NativeMisuse : public ThreadsTest, public testing::WithParamInterface<Misuse> {};

void callback_outside() {
  value result;
  // The fixture's thread holds the runtime after SetUp, so it must give it up first for the
  // callback to be a misuse.
  kest_c_enter_blocking_section();
  kest_c_callback(KEST_C_UNIT, KEST_C_UNIT, &result);
}
void leave_holding() { kest_c_leave_blocking_section(); }
void leave_unregistered() {
  kest_blocking_section outside;  // registration waits for the runtime
  std::thread([] {
    kest_c_thread_register();
    // Having been registered once separates this case from leave_from_no_domain, whose thread
    // never was; the two get different messages.
    kest_c_thread_unregister();
    kest_c_leave_blocking_section();
  }).join();
}
// The unit value is not a closure either, but the expected message is the one about the address,
// so that check has to come first.
void callback_into_null() { kest_c_callback(KEST_C_UNIT, KEST_C_UNIT, nullptr); }
// C cannot tell a closure from a string or an integer: each is refused at
// the call, not read as a block of another kind (a crash far from the mistake).
void callback_of_an_integer() {
  value result;
  kest_c_callback(kest_c_value_of_int(3), KEST_C_UNIT, &result);
}
void callback_of_a_string() {
  value s, result;
  kest_c_alloc_string("code?", 5, &s);
  kest_c_callback(s, KEST_C_UNIT, &result);
}
void length_of_an_integer() { kest_c_string_length(kest_c_value_of_int(5)); }
void bytes_of_a_closure() { kest_c_string_bytes(kest_alloc_closure(doubled, kest_unit)); }
// The length of 5 makes the null address an error; with length 0 the same address is accepted.
void string_from_null_bytes() {
  value out;
  kest_c_alloc_string(nullptr, 5, &out);
}
void register_null_root() { kest_c_register_global_root(nullptr); }
void leave_from_no_domain() { std::thread([] { kest_c_leave_blocking_section(); }).join(); }
void push_too_many() {
  struct kest_root_frame frame = {};
  // One more than the slots available, which gives the "not 9" in the expected message. The slots
  // stay null because the count alone must be refused.
  frame.count = KEST_ROOT_SLOTS + 1;
  kest_c_push_roots(&frame);
}
void pop_out_of_order() {
  value a = kest_unit, b = kest_unit;
  struct kest_root_frame outer = {}, inner = {};
  outer.count = inner.count = 1;
  outer.slots[0] = &a;
  inner.slots[0] = &b;
  kest_c_push_roots(&outer);
  kest_c_push_roots(&inner);
  // inner is still the newest frame, and frames must be popped in the reverse order of their
  // pushes.
  kest_c_pop_roots(&outer);
}

TEST_P(NativeMisuse, IsAFatalErrorNamingTheCall) {
  // This style runs the test again in a fresh process instead of continuing in a bare fork, which
  // would copy only the calling thread and could leave locks held by others locked forever.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().call(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, NativeMisuse,
    testing::Values(
        Misuse{"CallbackOutsideTheRuntime", callback_outside,
               "kest_c_callback: called from a thread that does not hold its domain's runtime"},
        Misuse{"LeaveHoldingTheRuntime", leave_holding,
               "kest_c_leave_blocking_section: the calling thread holds its domain's runtime already"},
        Misuse{"LeaveUnregistered", leave_unregistered,
               "kest_c_leave_blocking_section: the calling thread is not registered"},
        Misuse{"CallbackIntoNull", callback_into_null, "kest_c_callback: the result's address is null"},
        Misuse{"LeaveFromNoDomain", leave_from_no_domain,
               "kest_c_leave_blocking_section: called from a system thread that belongs to no domain"},
        Misuse{"PushTooManyRoots", push_too_many, "kest_c_push_roots: a frame holds 1 to 8 roots, not 9"},
        Misuse{"PopOutOfOrder", pop_out_of_order, "local-root frame popped out of order"},
        Misuse{"CallbackOfAnInteger", callback_of_an_integer, "kest_c_callback: the value is not a closure"},
        Misuse{"CallbackOfAString", callback_of_a_string, "kest_c_callback: the value is not a closure"},
        Misuse{"StringLengthOfAnInteger", length_of_an_integer, "kest_c_string_length: the value is not a string"},
        Misuse{"StringBytesOfAClosure", bytes_of_a_closure, "kest_c_string_bytes: the value is not a string"},
        Misuse{"StringFromNullBytes", string_from_null_bytes, "kest_c_alloc_string: the bytes' address is null"},
        Misuse{"RegisterANullGlobalRoot", register_null_root,
               "kest_c_register_global_root: the root's address is null"}),
    [](const testing::TestParamInfo<Misuse>& info) { return std::string(info.param.name); });

}  // namespace
