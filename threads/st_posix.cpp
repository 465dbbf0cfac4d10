// Timing for the tick thread.
#include "st_posix.h"

namespace {
constexpr long MSEC_PER_SEC = 1000;
constexpr long NSEC_PER_MSEC = 1000000;
}  // namespace

st_timeout st_timeout_of_msec(int msec) {
  st_timeout t;
  t.tv_sec = msec / MSEC_PER_SEC;
  t.tv_nsec = (msec % MSEC_PER_SEC) * NSEC_PER_MSEC;
  return t;
}

void st_msleep(const st_timeout* timeout) {
  // Not examined: a sleep cut short by a signal only makes one tick early,
  // and tick threads run with every signal blocked anyway.
  nanosleep(timeout, nullptr);
}
