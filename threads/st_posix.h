// Timing for the tick thread: intervals and sleeping.
#pragma once

#include <time.h>

typedef struct timespec st_timeout;

// `msec` milliseconds as seconds and nanoseconds.
st_timeout st_timeout_of_msec(int msec);
// `text` read as a whole number of milliseconds from `lo` to `hi`: decimal
// digits only (no sign, space or unit); -1 for any other text.
int st_msec_of_string(const char* text, int lo, int hi);
// Sleeps for `timeout`.
void st_msleep(const st_timeout* timeout);
