// Timing for the tick thread: intervals and sleeping.
#pragma once

#include <time.h>

typedef struct timespec st_timeout;

// `msec` milliseconds as seconds and nanoseconds.
st_timeout st_timeout_of_msec(int msec);
// Sleeps for `timeout`.
void st_msleep(const st_timeout* timeout);
