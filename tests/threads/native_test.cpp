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

// With 21 it gives 42, the result the table's null-rendered case is checked against; the
// environment is ignored.
value doubled(value, value n) { return kest_value_of_int(2 * kest_int_of_value(n)); }
value fails(value, value) { kest_failwith("no such thing"); }
// A plain C++ exception, not a raise of the runtime's own. It must still reach a C caller as a
// status, rendered as a Failure that carries the what() text.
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
    value result = kest_unit;
    // The one out parameter serves both outcomes: the status tells whether it now holds the
    // closure's result or the exception.
    EXPECT_EQ(kest_c_callback(kest_alloc_closure(c.code, kest_unit), kest_c_value_of_int(21), &result), c.status)
        << c.name;
    // The returning case stops here, since its result is an integer and the exception checks below
    // apply only to exceptions.
    if (c.rendered == nullptr) {
      EXPECT_EQ(kest_c_int_of_value(result), 42) << c.name;
      continue;
    }
    char text[128];
    // The return value counts the rendered characters without the terminator, which is why it can
    // be compared with strlen.
    EXPECT_EQ(kest_c_describe_exception(result, text, sizeof text), strlen(c.rendered)) << c.name;
    EXPECT_STREQ(text, c.rendered) << c.name;
    // All the raising cases are Failures, the converted C++ exception included, so one name fits
    // them; the second call shows that another name answers 0.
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
  // The filler makes sure that the terminator found at small[7] was written by the call and was
  // not there before.
  memset(small, 'x', sizeof small);
  // The whole text has 24 characters. Eight bytes take the seven of "Failure" and a terminator,
  // yet the return is still 24, so a caller can detect truncation by comparing it with the
  // buffer's size.
  EXPECT_EQ(kest_c_describe_exception(exn, small, sizeof small), whole.size());
  EXPECT_STREQ(small, whole.substr(0, 7).c_str());
  char untouched = 'x';
  // With size 0 not even a terminator is written, but the full length still comes back, so a
  // caller can ask for the size first and allocate afterwards.
  EXPECT_EQ(kest_c_describe_exception(exn, &untouched, 0), whole.size());
  EXPECT_EQ(untouched, 'x');
}

TEST_F(ThreadsTest, StringsAndRootsSurviveCollections) {
  // The zero byte in the middle shows that the length comes from the count passed in. A string cut
  // at the first zero would have length 1, not 3.
  const char bytes[] = {'a', '\0', 'b'};
  value local = kest_unit, global = kest_unit;
  struct kest_root_frame frame = {};
  frame.count = 1;
  frame.slots[0] = &local;
  // The frame holds the variable's address, not its value, so it can be pushed while local is
  // still unit and covers the string stored there afterwards.
  kest_c_push_roots(&frame);
  ASSERT_EQ(kest_c_register_global_root(&global), KEST_C_OK);
  ASSERT_EQ(kest_c_alloc_string(bytes, sizeof bytes, &local), KEST_C_OK);
  value made = kest_unit;
  ASSERT_EQ(kest_c_alloc_string("kept globally", 13, &made), KEST_C_OK);
  // made is not a root itself, so the string has to reach the registered global before the next
  // allocation or collection.
  kest_c_store_global_root(&global, made);
  for (int i = 0; i < 3; i++) {
    // Left unrooted on purpose: each round gives the collector something dead to reclaim while the
    // two rooted strings must stay intact.
    value garbage;
    ASSERT_EQ(kest_c_alloc_string("garbage", 7, &garbage), KEST_C_OK);
    kest_collect();
  }
  EXPECT_EQ(kest_c_string_length(local), 3u);
  EXPECT_EQ(memcmp(kest_c_string_bytes(local), bytes, 3), 0);
  // A terminator follows the counted bytes and is not part of the length, so index 3 of this
  // three-byte string may be read.
  EXPECT_EQ(kest_c_string_bytes(local)[3], '\0');
  EXPECT_STREQ(kest_c_string_bytes(global), "kept globally");
  value empty = kest_unit;  // no bytes to read: a null address is fine
  ASSERT_EQ(kest_c_alloc_string(nullptr, 0, &empty), KEST_C_OK);
  EXPECT_EQ(kest_c_string_length(empty), 0u);
  EXPECT_STREQ(kest_c_string_bytes(empty), "");
  // The registered address is that of a stack variable, so it must be withdrawn before the test
  // returns or later collections would read a dead frame.
  kest_c_remove_global_root(&global);
  kest_c_pop_roots(&frame);
  EXPECT_EQ(kest_c_int_of_value(kest_c_value_of_int(-7)), -7);
  // Unit and the integer 0 are the same value, so code that receives one cannot tell it from the
  // other.
  EXPECT_EQ(kest_c_value_of_int(0), KEST_C_UNIT);
}

TEST_F(ThreadsTest, OutOfMemoryComesBackAsAStatusNotAnUnwinding) {
  value s = kest_unit, root = kest_unit;
  // The count picks which allocation fails: 1 means the next one on the heap.
  kest_fault_inject(KEST_FAULT_HEAP, 1);
  // The exception arrives in s, the place where the string would have gone.
  EXPECT_EQ(kest_c_alloc_string("x", 1, &s), KEST_C_RAISED);
  EXPECT_EQ(kest_c_exception_is(s, "OutOfMemory"), 1);
  kest_fault_inject(KEST_FAULT_GLOBAL_ROOT, 1);
  // This call has no out parameter for an exception, so running out of memory gets a status of its
  // own instead of KEST_C_RAISED.
  EXPECT_EQ(kest_c_register_global_root(&root), KEST_C_NO_MEMORY);
  kest_fault_clear();
  EXPECT_EQ(kest_c_register_global_root(&root), KEST_C_OK);  // nothing was left half-made
  kest_c_remove_global_root(&root);
  EXPECT_TRUE(kest_domain_lock_is_mine());
}

// What it raises has no language caller to go to; it must surface as the status of the poll that
// ran the handler.
value raising_handler(value, value) { kest_failwith("raised by the handler"); }

TEST_F(ThreadsTest, PollRunsPendingHandlersAndReportsWhatTheyRaise) {
  value unused;
  // Nothing is pending yet, so the poll has nothing to report, and unused is not read afterwards.
  EXPECT_EQ(kest_c_poll(&unused), KEST_C_OK);
  kest_install_signal_handler(SIGUSR1, kest_alloc_closure(raising_handler, kest_unit));
  // For a signal sent to itself, raise returns only once the system-level handler has run, so the
  // signal is already pending when the poll below runs the closure.
  raise(SIGUSR1);
  value exn = kest_unit;
  EXPECT_EQ(kest_c_poll(&exn), KEST_C_RAISED);
  char text[64];
  kest_c_describe_exception(exn, text, sizeof text);
  EXPECT_STREQ(text, "Failure(\"raised by the handler\")");
  // No second installation is made: a handler that raised stays installed and runs for the next
  // signal too.
  raise(SIGUSR1);
  EXPECT_EQ(kest_c_poll(nullptr), KEST_C_RAISED);  // the exception may be left unread
  kest_remove_signal_handler(SIGUSR1);
}

// ---- language code in C -----------------------------------------------------
// C functions as closures: the environment and the argument reach them, and
// their statuses become a result or a raise for any caller, C or C++.
int add_env(value env, value arg, value* result) {
  *result = kest_c_value_of_int(kest_c_int_of_value(env) + kest_c_int_of_value(arg));
  return KEST_C_OK;
}
// Even arguments come back unchanged and odd ones raise: 4 returns 4, while 5 raises Odd("odd").
// Comparing the remainder with 0 also treats negative odd numbers as odd, where it is -1.
int refuse_odd(value, value arg, value* result) {
  if (kest_c_int_of_value(arg) % 2 == 0) {
    *result = arg;
    return KEST_C_OK;
  }
  value text = KEST_C_UNIT;
  struct kest_root_frame frame = {};
  frame.count = 1;
  // The string must survive the allocation made by kest_c_exception_new, so its variable is rooted
  // before it is filled.
  frame.slots[0] = &text;
  kest_c_push_roots(&frame);
  int status = kest_c_alloc_string("odd", 3, &text);
  if (status == KEST_C_OK) status = kest_c_exception_new("Odd", text, result);
  // The frame lives on this function's stack, so it is popped on the way out whatever the status
  // is.
  kest_c_pop_roots(&frame);
  // Building the exception successfully is what makes this function raise, so KEST_C_OK from the
  // steps above turns into KEST_C_RAISED here.
  return status == KEST_C_OK ? KEST_C_RAISED : status;
}

TEST_F(ThreadsTest, ClosuresOfCFunctionsReturnOrRaiseToAnyCaller) {
  value add = kest_unit, odd = kest_unit;
  kest_local_roots roots(add, odd);
  // The environment is fixed when the closure is made and the argument comes with each call: 40
  // with 2 gives 42, and 40 with -40 gives 0.
  ASSERT_EQ(kest_c_closure(add_env, kest_c_value_of_int(40), &add), KEST_C_OK);
  ASSERT_EQ(kest_c_closure(refuse_odd, KEST_C_UNIT, &odd), KEST_C_OK);
  kest_collect();  // the closures' environments are heap values like any
  value result = kest_unit;
  EXPECT_EQ(kest_c_callback(add, kest_c_value_of_int(2), &result), KEST_C_OK);
  EXPECT_EQ(kest_c_int_of_value(result), 42);
  EXPECT_EQ(kest_c_callback(odd, kest_c_value_of_int(4), &result), KEST_C_OK);
  EXPECT_EQ(kest_c_int_of_value(result), 4);
  EXPECT_EQ(kest_c_callback(odd, kest_c_value_of_int(5), &result), KEST_C_RAISED);
  char text[64];
  kest_c_describe_exception(result, text, sizeof text);
  // The rendering is the exception's name followed by its string argument, quoted and in
  // parentheses.
  EXPECT_STREQ(text, "Odd(\"odd\")");
  // From C++ the raise is a raise.
  EXPECT_EQ(kt::protect([&] { kest_callback(odd, kest_c_value_of_int(7)); }), "Odd(\"odd\")");
  EXPECT_EQ(kest_callback(add, kest_c_value_of_int(-40)), kest_c_value_of_int(0));
}

TEST_F(ThreadsTest, BlocksMadeInCKeepTheirFieldsThroughCollections) {
  value block = kest_unit, exn = kest_unit;
  struct kest_root_frame frame = {};
  frame.count = 2;
  frame.slots[0] = &block;
  frame.slots[1] = &exn;
  kest_c_push_roots(&frame);
  ASSERT_EQ(kest_c_alloc_block(3, 7, &block), KEST_C_OK);
  // New fields already hold unit, so a collection that comes before the first store finds only
  // valid values in the block.
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(kest_c_field(block, i), KEST_C_UNIT);
  value s = kest_unit;
  ASSERT_EQ(kest_c_alloc_string("kept", 4, &s), KEST_C_OK);
  // s is not rooted. Storing it into the rooted block is what keeps the string alive through the
  // exception's allocation and the collections below.
  kest_c_store_field(block, 2, s);
  kest_c_store_field(block, 0, kest_c_value_of_int(9));
  // The name goes to field 0 and the argument to field 1, which the reads after the collections
  // rely on.
  ASSERT_EQ(kest_c_exception_new("Custom", kest_c_value_of_int(5), &exn), KEST_C_OK);
  for (int i = 0; i < 3; i++) {
    value garbage;
    ASSERT_EQ(kest_c_alloc_block(2, 0, &garbage), KEST_C_OK);
    kest_collect();
  }
  EXPECT_EQ(kest_tag_of(block), 7u);
  EXPECT_EQ(kest_c_int_of_value(kest_c_field(block, 0)), 9);
  EXPECT_STREQ(kest_c_string_bytes(kest_c_field(block, 2)), "kept");
  EXPECT_STREQ(kest_c_string_bytes(kest_c_field(exn, 0)), "Custom");  // an exception's fields are readable
  EXPECT_EQ(kest_c_int_of_value(kest_c_field(exn, 1)), 5);
  EXPECT_EQ(kest_c_exception_is(exn, "Custom"), 1);
  value empty = kest_unit;
  // A block without fields is a valid request, not an invalid argument.
  EXPECT_EQ(kest_c_alloc_block(0, 0, &empty), KEST_C_OK);
  // Armed only after the empty block has been made, so that the one-field request below is the
  // allocation that fails.
  kest_fault_inject(KEST_FAULT_HEAP, 1);
  value failed = kest_unit;
  EXPECT_EQ(kest_c_alloc_block(1, 0, &failed), KEST_C_RAISED);
  EXPECT_EQ(kest_c_exception_is(failed, "OutOfMemory"), 1);
  kest_fault_clear();
  kest_c_pop_roots(&frame);
}

// Threads from C: statuses where the C++ forms raise, the report of a
// closure that raised, and joins that end however the thread did.
int count_to_three(value env, value, value* result) {
  // Field i - 1 receives i, so the three fields end as 1, 2 and 3. The environment is the caller's
  // own block, not a copy, so the creating thread can read the stores once it has joined.
  for (intptr_t i = 1; i <= 3; i++) kest_c_store_field(env, (size_t)(i - 1), kest_c_value_of_int(i));
  *result = KEST_C_UNIT;
  return KEST_C_OK;
}
// The argument is unit, which the uncaught-exception report leaves out: it prints GaveUp with no
// parentheses.
int give_up(value, value, value* result) {
  kest_c_exception_new("GaveUp", KEST_C_UNIT, result);
  return KEST_C_RAISED;
}

TEST_F(ThreadsTest, CThreadsStartAndJoinWithStatuses) {
  value cells = kest_unit, counter = kest_unit, quitter = kest_unit, th = kest_unit, other = kest_unit;
  // The closures and descriptors have to outlive the later allocations and the time spent waiting
  // in joins, so all five variables are rooted first.
  kest_local_roots roots(cells, counter, quitter, th, other);
  cells = kest_alloc(3, 0);
  ASSERT_EQ(kest_c_closure(count_to_three, cells, &counter), KEST_C_OK);
  ASSERT_EQ(kest_c_closure(give_up, KEST_C_UNIT, &quitter), KEST_C_OK);
  ASSERT_EQ(kest_c_thread_create(counter, &th), KEST_C_OK);
  // A null exception address is accepted when the caller wants only the status.
  EXPECT_EQ(kest_c_thread_join(th, nullptr), KEST_C_OK);
  // The last field is the closure's last store, so a 3 here shows that the join waited for the
  // whole loop.
  EXPECT_EQ(kest_c_int_of_value(kest_c_field(cells, 2)), 3);
  EXPECT_EQ(kest_c_thread_join(th, nullptr), KEST_C_OK) << "an ended thread is joined at once";

  // Capturing starts before the thread exists, because the report is written by that thread. It is
  // read right after the join, which relies on the report being out before joiners wake.
  testing::internal::CaptureStderr();
  ASSERT_EQ(kest_c_thread_create(quitter, &other), KEST_C_OK);
  EXPECT_EQ(kest_c_thread_join(other, nullptr), KEST_C_OK) << "the join ends however the thread ended";
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(report, "Thread " + std::to_string(kt::thread_number(other)) + " killed on uncaught exception GaveUp\n");
  kest_thread_state_info info{};
  // The join returns KEST_C_OK for both endings; the state is what tells a raise from a normal
  // end. The descriptor can still be asked after the thread is gone.
  ASSERT_EQ(kest_thread_get_state(other, &info), 0);
  EXPECT_EQ(info.state, KEST_THREAD_STATE_ENDED_BY_EXCEPTION);

  // Refusals: nothing started, no number taken, nothing waited for.
  const uintptr_t next_id = thread_next_id.load();
  // A recognizable value, to show that a refused creation leaves the out parameter alone.
  value untouched = kest_c_value_of_int(99);
  // An integer and then a plain block: here a value that is no closure gives a status, whereas
  // kest_c_callback ends the process for the same mistake.
  EXPECT_EQ(kest_c_thread_create(kest_c_value_of_int(7), &untouched), KEST_C_INVALID_ARGUMENT);
  EXPECT_EQ(kest_c_thread_create(cells, &untouched), KEST_C_INVALID_ARGUMENT);
  EXPECT_EQ(untouched, kest_c_value_of_int(99));
  EXPECT_EQ(thread_next_id.load(), next_id);
  // An integer, a plain block and a closure: being a heap block is not enough to be taken for a
  // thread.
  for (value not_a_thread : {kest_c_value_of_int(7), cells, counter})
    EXPECT_EQ(kest_c_thread_join(not_a_thread, nullptr), KEST_C_INVALID_ARGUMENT);
  value exn = kest_unit;
  // A thread waiting for its own end would wait for ever, so this is refused. The argument is a
  // real thread, hence a raised exception and not KEST_C_INVALID_ARGUMENT.
  EXPECT_EQ(kest_c_thread_join(kest_thread_self(KEST_C_UNIT), &exn), KEST_C_RAISED);
  char text[96];
  kest_c_describe_exception(exn, text, sizeof text);
  EXPECT_STREQ(text, "Failure(\"Thread.join: a thread cannot join itself\")");
  EXPECT_TRUE(kest_domain_lock_is_mine());
}

// Each misuse ends the process naming the call and the rule.
struct Misuse {
  const char* name;
  void (*call)();
  // Used as a regular expression by EXPECT_DEATH, so parentheses meant literally must be escaped,
  // as in the entry for the string tag.
  const char* message;
};
// googletest finds this by argument-dependent lookup, so it must stay in the type's namespace.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Misuse& m, std::ostream* os) { *os << m.name; }
class NativeMisuse : public ThreadsTest, public testing::WithParamInterface<Misuse> {};

void callback_outside() {
  value result;
  kest_c_enter_blocking_section();
  // Unit is no closure either, but the expected message is about the runtime: that check comes
  // first, before the value is looked at.
  kest_c_callback(KEST_C_UNIT, KEST_C_UNIT, &result);
}
// The fixture's thread holds the runtime and has entered no blocking section, so there is nothing
// to leave.
void leave_holding() { kest_c_leave_blocking_section(); }
void leave_unregistered() {
  kest_blocking_section outside;  // registration waits for the runtime
  std::thread([] {
    kest_c_thread_register();
    kest_c_thread_unregister();
    // Unregistering removes the thread's registration but not its tie to the domain, so the
    // message differs from the one for a thread that never had a domain.
    kest_c_leave_blocking_section();
  }).join();
}
// Unit is not a closure, yet the null address is what gets reported, so the address is checked
// before the value.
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
void string_from_null_bytes() {
  value out;
  // Null is refused because five bytes are asked for; with a length of 0 it is accepted.
  kest_c_alloc_string(nullptr, 5, &out);
}
void register_null_root() { kest_c_register_global_root(nullptr); }
void store_into_a_null_root() { kest_c_store_global_root(nullptr, KEST_C_UNIT); }
void push_a_null_slot() {
  value a = kest_unit;
  struct kest_root_frame frame = {};
  // Two slots are announced but only slot 0 is filled. The initializer left slot 1 null, and the
  // message counts slots from 0.
  frame.count = 2;
  frame.slots[0] = &a;
  kest_c_push_roots(&frame);
}
void block_of_a_string_tag() {
  value out;
  kest_c_alloc_block(2, KEST_TAG_STRING, &out);
}
void field_of_an_integer() { kest_c_field(kest_c_value_of_int(3), 0); }
void field_of_a_closure() { kest_c_field(kest_alloc_closure(doubled, kest_unit), 1); }
void field_past_the_end() {
  value b;
  kest_c_alloc_block(2, 0, &b);
  // Valid indexes of a two-field block are 0 and 1, so 2 is the first one refused.
  kest_c_field(b, 2);
}
void store_into_an_exception() {
  value e;
  kest_c_exception_new("E", KEST_C_UNIT, &e);
  // Exceptions are read-only from C: kest_c_field may read their fields, but a store is refused.
  kest_c_store_field(e, 0, KEST_C_UNIT);
}
// A descriptor's fields hold the running thread's record and its status: a
// store there would crash the thread's exit or a join, far from here.
void store_into_a_descriptor() { kest_c_store_field(kest_thread_self(KEST_C_UNIT), 2, kest_c_value_of_int(7)); }
void closure_of_null() {
  value c;
  kest_c_closure(nullptr, KEST_C_UNIT, &c);
}
int says_seven(value, value, value*) { return 7; }
int raises_an_integer(value, value, value* result) {
  *result = kest_c_value_of_int(1);
  return KEST_C_RAISED;
}
// The function's misbehaviour shows only when it runs, so making the closure succeeds and the
// callback ends the process. The message still names kest_c_closure, whose contract was broken.
void call_c_function(kest_c_function fn) {
  value c, r;
  kest_c_closure(fn, KEST_C_UNIT, &c);
  kest_c_callback(c, KEST_C_UNIT, &r);
}
void function_with_an_unknown_status() { call_c_function(says_seven); }
void function_raising_an_integer() { call_c_function(raises_an_integer); }
// A new system thread that was never registered, unlike the one in leave_unregistered.
void leave_from_no_domain() { std::thread([] { kest_c_leave_blocking_section(); }).join(); }
void push_too_many() {
  struct kest_root_frame frame = {};
  // One more than a frame can hold, so 9. The slots are all null, but the expected message is
  // about the count, which is therefore checked before the slots.
  frame.count = KEST_ROOT_SLOTS + 1;
  kest_c_push_roots(&frame);
}
// The frame would be its own next: every later root scan would walk it for ever.
void push_the_innermost_again() {
  value a = kest_unit;
  struct kest_root_frame frame = {};
  frame.count = 1;
  frame.slots[0] = &a;
  kest_c_push_roots(&frame);
  kest_c_push_roots(&frame);
}
void pop_a_null_frame() { kest_c_pop_roots(nullptr); }
void exception_is_of_a_null_name() {
  value e;
  kest_c_exception_new("E", KEST_C_UNIT, &e);
  kest_c_exception_is(e, nullptr);
}
int leaves_the_runtime(value, value, value* result) {
  *result = KEST_C_UNIT;
  // The result is stored while the runtime is still held; the section is then never left. The
  // status is a valid one, so the lost runtime is the only rule broken.
  kest_c_enter_blocking_section();
  return KEST_C_OK;
}
void function_returning_outside_the_runtime() { call_c_function(leaves_the_runtime); }
// The string is made while the runtime is held, so the read is the only misuse. Once the section
// is entered, another thread may take the runtime and collect, and nothing roots s.
void read_a_string_outside_the_runtime(void (*read)(value s)) {
  value s;
  kest_c_alloc_string("ab", 2, &s);
  kest_c_enter_blocking_section();
  read(s);
}
void string_length_outside_the_runtime() {
  read_a_string_outside_the_runtime([](value s) { kest_c_string_length(s); });
}
void string_bytes_outside_the_runtime() {
  read_a_string_outside_the_runtime([](value s) { kest_c_string_bytes(s); });
}
void pop_out_of_order() {
  value a = kest_unit, b = kest_unit;
  struct kest_root_frame outer = {}, inner = {};
  outer.count = inner.count = 1;
  outer.slots[0] = &a;
  inner.slots[0] = &b;
  kest_c_push_roots(&outer);
  kest_c_push_roots(&inner);
  // Frames form a stack and inner is still on top, so only inner may be popped here.
  kest_c_pop_roots(&outer);
}

TEST_P(NativeMisuse, IsAFatalErrorNamingTheCall) {
  // This style runs the binary again for the child instead of going on from a bare fork, which
  // matters in a process that may have other threads and for misuses that start some.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().call(), GetParam().message);
}

// Each entry becomes a test named after its first field, so those names must be unique and limited
// to letters, digits and underscores.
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
        Misuse{"PushTheInnermostFrameAgain", push_the_innermost_again, "kest_c_push_roots: the frame is pushed already"},
        Misuse{"PopANullFrame", pop_a_null_frame, "kest_c_pop_roots: the frame is null"},
        Misuse{"ExceptionIsOfANullName", exception_is_of_a_null_name, "kest_c_exception_is: the name is null"},
        Misuse{"FunctionReturningOutsideTheRuntime", function_returning_outside_the_runtime,
               "kest_c_closure: the function returned without holding the runtime"},
        Misuse{"StringLengthOutsideTheRuntime", string_length_outside_the_runtime,
               "kest_c_string_length: called from a thread that does not hold its domain's runtime"},
        Misuse{"StringBytesOutsideTheRuntime", string_bytes_outside_the_runtime,
               "kest_c_string_bytes: called from a thread that does not hold its domain's runtime"},
        Misuse{"CallbackOfAnInteger", callback_of_an_integer, "kest_c_callback: the value is not a closure"},
        Misuse{"CallbackOfAString", callback_of_a_string, "kest_c_callback: the value is not a closure"},
        Misuse{"StringLengthOfAnInteger", length_of_an_integer, "kest_c_string_length: the value is not a string"},
        Misuse{"StringBytesOfAClosure", bytes_of_a_closure, "kest_c_string_bytes: the value is not a string"},
        Misuse{"StringFromNullBytes", string_from_null_bytes, "kest_c_alloc_string: the bytes' address is null"},
        Misuse{"RegisterANullGlobalRoot", register_null_root,
               "kest_c_register_global_root: the root's address is null"},
        Misuse{"StoreIntoANullGlobalRoot", store_into_a_null_root,
               "kest_c_store_global_root: the root's address is null"},
        Misuse{"PushANullSlot", push_a_null_slot, "kest_c_push_roots: slot 1 of the frame is null"},
        Misuse{"BlockOfAStringTag", block_of_a_string_tag,
               "kest_c_alloc_block: tag 250 is no tag of a block of values \\(0 to 239\\)"},
        Misuse{"FieldOfAnInteger", field_of_an_integer, "kest_c_field: the value is not a block of values"},
        Misuse{"FieldOfAClosure", field_of_a_closure, "kest_c_field: the value is not a block of values"},
        Misuse{"FieldPastTheEnd", field_past_the_end, "kest_c_field: index 2 is past the block's 2 fields"},
        Misuse{"StoreIntoAnException", store_into_an_exception,
               "kest_c_store_field: the value is not a block of values"},
        Misuse{"StoreIntoADescriptor", store_into_a_descriptor,
               "kest_c_store_field: the block is a thread descriptor, whose fields only the thread library writes"},
        Misuse{"ClosureOfNull", closure_of_null, "kest_c_closure: the function is null"},
        Misuse{"FunctionWithAnUnknownStatus", function_with_an_unknown_status,
               "kest_c_closure: the function returned 7, not KEST_C_OK or KEST_C_RAISED"},
        Misuse{"FunctionRaisingAnInteger", function_raising_an_integer,
               "kest_c_closure: the function returned KEST_C_RAISED with a value that is no exception"}),
    [](const testing::TestParamInfo<Misuse>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A C program starts the runtime and the thread library in one call, with
// plain fields; what the call cannot do is a status, and leaves nothing
// started.
TEST(NativeStart, RuntimeInitStartsBothLayersOnceWithTheFieldsAsked) {
  struct kest_c_runtime_params bad = {};
  // The only field set, so the refusal can come from nothing else.
  bad.switch_interval_msec = 1001;
  EXPECT_EQ(kest_c_runtime_init(&bad), KEST_C_INVALID_ARGUMENT);
  // The parameters are checked before anything is started, which is why the valid call below can
  // still succeed in the same process.
  EXPECT_EQ(kest_state, nullptr) << "nothing started";

  struct kest_c_runtime_params params = {};
  params.gc_threshold_words = 1;
  params.switch_interval_msec = 7;
  params.runtime_warnings = 1;
  ASSERT_EQ(kest_c_runtime_init(&params), KEST_C_OK);
  EXPECT_TRUE(kest_domain_lock_is_mine());
  EXPECT_EQ(kest_state->id, 0);
  EXPECT_EQ(kt::thread_number(kest_thread_self(KEST_C_UNIT)), 0);
  EXPECT_EQ(kest_params->gc_threshold_words, 1u);
  EXPECT_EQ(kest_thread_switch_interval(), 7);
  EXPECT_EQ(kest_runtime_warnings_active(), 1);
  // Read after start-up, so that collections made while initializing are not counted.
  const uint64_t before = kest_gc_stats().collections;
  value s = KEST_C_UNIT;
  ASSERT_EQ(kest_c_alloc_string("x", 1, &s), KEST_C_OK);
  EXPECT_GT(kest_gc_stats().collections, before) << "a threshold of one word collects at each allocation";

  EXPECT_EQ(kest_c_runtime_init(nullptr), KEST_C_ALREADY_RUNNING);
  // The runtime is already up, yet the status is about the argument: parameters are checked before
  // the running state.
  EXPECT_EQ(kest_c_runtime_init(&bad), KEST_C_INVALID_ARGUMENT);
  EXPECT_EQ(kest_thread_switch_interval(), 7) << "a refused call changes nothing";
}

// Uses no fixture, because a runtime started beforehand would turn the first call into
// KEST_C_ALREADY_RUNNING. The expected values are taken from kest_default_params, so the test
// holds when a default changes.
TEST(NativeStart, NullParametersAreTheDefaults) {
  ASSERT_EQ(kest_c_runtime_init(nullptr), KEST_C_OK);
  const kest_runtime_params defaults = kest_default_params();
  EXPECT_EQ(kest_params->gc_threshold_words, defaults.gc_threshold_words);
  EXPECT_EQ(kest_params->max_domains, defaults.max_domains);
  EXPECT_EQ(kest_thread_switch_interval(), KEST_THREAD_SWITCH_INTERVAL_DEFAULT_MSEC);
  EXPECT_EQ(kt::thread_number(kest_thread_self(KEST_C_UNIT)), 0);
}

}  // namespace
