// The uncaught-exception report and thread naming.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <string>

#include "thread_test_support.h"

namespace {

using kt::ThreadsTest;

// Captures what the uncaught-exception report writes to stderr, in whichever thread calls it, and
// compares it with the expected text. Thread names are set through the library and read back from
// the kernel.
std::string report_of(value exn) {
  testing::internal::CaptureStderr();
  kest_thread_uncaught_exception(exn);
  return testing::internal::GetCapturedStderr();
}

TEST_F(ThreadsTest, ReportIsOneLineWithTheActiveThreadsNumber) {
  static std::string report;
  static int number = -1;
  value t = kest_unit;
  kest_local_roots roots(t);
  // Numbers 1 and 2 go to other descriptors, so the thread gets 3.
  kest_thread_new_descriptor(kest_unit);
  kest_thread_new_descriptor(kest_unit);
  t = kt::spawn([] {
    value exn = kest_unit;
    kest_local_roots r(exn);
    exn = kest_exception_new(KEST_EXN_FAILURE, kest_alloc_string("boom"));
    number = kt::thread_number(kest_thread_self(kest_unit));
    report = report_of(exn);
  });
  kt::join(t);
  EXPECT_EQ(number, 3);
  EXPECT_EQ(report, "Thread 3 killed on uncaught exception Failure(\"boom\")\n");
}

TEST_F(ThreadsTest, ReportIsFollowedByTheBacktraceOnlyWhenBacktracesAreActive) {
  value exn = kest_unit;
  kest_local_roots roots(exn);
  const std::string line = "Thread 0 killed on uncaught exception Failure(\"traced\")\n";
  // Switched on before the raise, so that there is a backtrace to print.
  kest_record_backtrace(1);
  EXPECT_NE(kt::protect([] { kest_failwith("traced"); }), "");
  // The protected call hands back only text; the exception itself is taken from the state the
  // raise left behind.
  exn = kest_state->backtrace_last_exn;
  ASSERT_TRUE(kest_is_block(exn));
  std::string with = report_of(exn);
  // Found at position 0, the line opens the report; the greater size shows that more follows it.
  EXPECT_EQ(with.rfind(line, 0), 0u) << with;
  EXPECT_GT(with.size(), line.size()) << with;

  kest_record_backtrace(0);
  EXPECT_EQ(report_of(exn), line);
}

std::string current_name() {
  // The kernel writes at most 16 bytes, the ending zero included, so 32 are enough.
  char name[32] = {};
  prctl(PR_GET_NAME, name);
  return name;
}

TEST_F(ThreadsTest, LongNameIsCutByTheKernelAndNothingIsPrinted) {
  value name = kest_unit;
  kest_local_roots roots(name);
  name = kest_alloc_string("abcdefghijklmnopqrstuvwxyz");
  testing::internal::CaptureStderr();
  EXPECT_EQ(kest_set_current_thread_name(name), kest_unit);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Of 26 letters the first 15 are kept, as the sixteenth byte is the ending zero.
  EXPECT_EQ(current_name(), "abcdefghijklmno");

  name = kest_alloc_string("worker");
  kest_set_current_thread_name(name);
  EXPECT_EQ(current_name(), "worker");
}

}  // namespace
