// The switch interval: the rule for its text form, the setting's bounds, and
// how the environment and a setting choose the first value. (That every tick
// thread applies a change from its next sleep is in wrap_test, which sees
// the sleeps.)
#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <ostream>
#include <string>

#include "st_posix.h"
#include "thread_test_support.h"

namespace {

constexpr int MIN = KEST_THREAD_SWITCH_INTERVAL_MIN_MSEC;
constexpr int MAX = KEST_THREAD_SWITCH_INTERVAL_MAX_MSEC;

TEST(SwitchInterval, TextIsDigitsOnlyWithinTheBounds) {
  struct Case {
    const char* text;
    int expected;
  };
  const Case cases[] = {
      {"5", 5},       {"1", 1},         {"1000", 1000}, {"0050", 50},
      {"", -1},       {"0", -1},        {"1001", -1},   {"-5", -1},
      {"+5", -1},     {" 5", -1},       {"5 ", -1},     {"5ms", -1},
      {"0x10", -1},   {"2.5", -1},      {"abc", -1},    {"99999999999999999999", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(st_msec_of_string(c.text, MIN, MAX), c.expected) << '"' << c.text << '"';
}

TEST(SwitchInterval, SettingOutsideTheBoundsIsRefusedAndChangesNothing) {
  ASSERT_EQ(kest_thread_set_switch_interval(7), 0);
  for (int msec : {0, -1, MAX + 1, INT_MAX, INT_MIN}) {
    EXPECT_EQ(kest_thread_set_switch_interval(msec), EINVAL) << msec;
    EXPECT_EQ(kest_thread_switch_interval(), 7) << msec;
  }
  for (int msec : {MIN, MAX, 5}) {
    EXPECT_EQ(kest_thread_set_switch_interval(msec), 0) << msec;
    EXPECT_EQ(kest_thread_switch_interval(), msec);
  }
}

// Sets the variable (unsets it for null) and initializes, with runtime
// warnings off (a value asked for is refused aloud whatever they are);
// returns what initialization printed.
std::string initialize_with_variable(const char* text) {
  if (text == nullptr) unsetenv(KEST_SWITCH_INTERVAL_VARIABLE);
  else setenv(KEST_SWITCH_INTERVAL_VARIABLE, text, 1);
  kest_runtime_init(nullptr);
  testing::internal::CaptureStderr();
  kest_thread_initialize(kest_unit);
  return testing::internal::GetCapturedStderr();
}

// Each case in a process of its own: the variable is read once.
struct VariableCase {
  const char* name;
  const char* text;
  int expected;
  bool warns;
};
void PrintTo(const VariableCase& c, std::ostream* os) { *os << c.name; }
class SwitchIntervalVariable : public ::testing::TestWithParam<VariableCase> {};

TEST_P(SwitchIntervalVariable, InitializationTakesAValidValueAndWarnsOfAnInvalidOne) {
  const VariableCase& c = GetParam();
  EXPECT_EQ(initialize_with_variable(c.text),
            c.warns ? "[kest-threads] KEST_THREAD_TICK_MS ignored: not a whole number of milliseconds from 1 to 1000; "
                      "using 50\n"
                    : "");
  EXPECT_EQ(kest_thread_switch_interval(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SwitchIntervalVariable,
                         ::testing::Values(VariableCase{"Unset", nullptr, 50, false},
                                           VariableCase{"Five", "5", 5, false},
                                           VariableCase{"WithAUnit", "5ms", 50, true},
                                           VariableCase{"Zero", "0", 50, true}),
                         [](const ::testing::TestParamInfo<VariableCase>& info) { return info.param.name; });

TEST(SwitchInterval, VariableIsReadOnceAndASettingBeforeWins) {
  ASSERT_EQ(kest_thread_set_switch_interval(20), 0);
  EXPECT_EQ(initialize_with_variable("5"), "");
  EXPECT_EQ(kest_thread_switch_interval(), 20);
  setenv(KEST_SWITCH_INTERVAL_VARIABLE, "9", 1);
  EXPECT_EQ(kest_thread_switch_interval(), 20);
}

}  // namespace
