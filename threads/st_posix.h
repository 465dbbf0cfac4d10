// The POSIX pieces the library's objects are made of: a mutex with its
// condition variable, made and unmade as one; and timing for the tick
// thread: intervals, and the sleep a stop request cuts short.
#pragma once

#include <pthread.h>
#include <time.h>

// Makes `lock` and `cond` (`cond` measuring its timed waits on
// CLOCK_MONOTONIC when `monotonic`, so that a change of the wall clock
// neither stretches nor cuts them; `lock` spinning a moment before it sleeps
// when `adaptive`, for a mutex held only for a few steps at a time). 0, or
// the error number of the step that failed, with neither left made.
int st_mutex_cond_init(pthread_mutex_t* lock, pthread_cond_t* cond, bool monotonic = false, bool adaptive = false);
// Unmakes a pair st_mutex_cond_init made (nobody waits on it or holds it).
void st_mutex_cond_destroy(pthread_mutex_t* lock, pthread_cond_t* cond);

typedef struct timespec st_timeout;

// `msec` milliseconds as seconds and nanoseconds.
st_timeout st_timeout_of_msec(int msec);
// `text` read as a whole number of milliseconds from `lo` to `hi`: decimal
// digits only (no sign, space or unit); -1 for any other text.
int st_msec_of_string(const char* text, int lo, int hi);

// What a domain's tick thread sleeps on between ticks. A stop request wakes
// it at once, so whoever stops the tick thread joins it without waiting out
// the interval; without one, each sleep lasts its whole interval, measured on
// CLOCK_MONOTONIC (a change of the wall clock neither stretches nor cuts it).
// - `init`: `lock` and `wake` exist. Written only where nobody else can use
//   the record: by st_tick_sleeper_prepare, called by the domain's master
//   lock holder before it starts a tick thread, and cleared by a fork child
//   (one thread exists there), whose copies may be held by the parent's tick
//   thread: the next prepare re-makes them in place, never destroying those.
// - `stop` and `started` are guarded by `lock`.
struct st_tick_sleeper {
  bool init;
  pthread_mutex_t lock;
  pthread_cond_t wake;  // signalled when `stop` is set, broadcast when `started` is
  bool stop;
  bool started;  // the tick thread runs its own code (st_tick_sleeper_announce)
};

// Makes the mutex and condition variable unless they exist, and clears any
// stop request. 0, or the error number of the failed creation (the record is
// left unprepared). The caller starts no tick thread on it yet.
int st_tick_sleeper_prepare(st_tick_sleeper* s);
// Sleeps for `interval` unless a stop is requested, before or during the
// sleep; returns whether one was. A failed call of the mutex or condition
// variable ends the process: the tick thread could neither tick nor stop.
// C linkage, so that the wrap tests intercept it by this name.
extern "C" bool st_tick_sleep(st_tick_sleeper* s, const st_timeout* interval);
// Asks the sleeping (or next) sleep to return at once, and every later one.
void st_tick_sleeper_stop(st_tick_sleeper* s);
// Called by the tick thread once it runs its own code, and by its starter,
// which waits for that: until then the new thread may be inside the C
// library's (or a sanitizer's) thread start-up, holding its allocator's
// locks, and a fork made meanwhile would leave them held in the child.
void st_tick_sleeper_announce(st_tick_sleeper* s);
void st_tick_sleeper_wait_started(st_tick_sleeper* s);
