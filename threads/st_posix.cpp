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

int st_msec_of_string(const char* text, int lo, int hi) {
  if (*text == '\0') return -1;
  // Wide, and checked at every digit: a long number cannot overflow it.
  long long msec = 0;
  for (const char* c = text; *c != '\0'; c++) {
    if (*c < '0' || *c > '9') return -1;
    msec = msec * 10 + (*c - '0');
    if (msec > hi) return -1;
  }
  return msec < lo ? -1 : (int)msec;
}

void st_msleep(const st_timeout* timeout) {
  // Not examined: a sleep cut short by a signal only makes one tick early,
  // and tick threads run with every signal blocked anyway.
  nanosleep(timeout, nullptr);
}
