/*
 * Stands between the library and the calls the tests intercept: each `__wrap_` function notes the
 * call, then forwards it to its `__real_` counterpart or, where a `call` record is consulted and
 * armed, returns the chosen error. The tick sleeps of all threads go into one log guarded by a
 * mutex, which the query functions read. Timed waits and mode queries are kept per thread, so a
 * test sees just those its own thread made.
 */
#include "wrapped_calls.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>

#include <chrono>
#include <mutex>

#include "kest/kest.h"
#include "st_posix.h"

namespace wrapped {

call mutex_init, cond_init, thread_create, name_call, key_create;
call mutex_lock, mutex_unlock, cond_wait, cond_clockwait, cond_signal, sigmask;
std::atomic<int> bt_exits{0}, bt_enters{0};
thread_local int bt_mode_queries = 0;
thread_local std::vector<timed_wait> timed_waits;

// Stops pending failures only: `calls`, `counted` and `counted_on` keep their values, so a test
// compares counts before and after or resets them with count_on. A new record has to be added to
// this list by hand.
void disarm_all() {
  for (call* c : {&mutex_init, &cond_init, &thread_create, &name_call, &key_create, &mutex_lock, &mutex_unlock,
                  &cond_wait, &cond_clockwait, &cond_signal, &sigmask})
    c->disarm();
}

namespace {
// Entries are appended and never removed, so an index into the log stays valid for the whole
// process.
struct sleep_request {
  pthread_t thread;
  long msec;
  bool full;  // set once the sleep ends, if it lasted its whole interval
};
std::mutex sleeps_lock;
std::vector<sleep_request> sleeps;
}  // namespace

// `from` indexes the log of all threads, not this thread's own sleeps; a value from sleep_count()
// selects what was requested afterwards.
std::vector<long> sleeps_of(pthread_t thread, size_t from) {
  std::lock_guard<std::mutex> guard(sleeps_lock);
  std::vector<long> out;
  for (size_t i = from; i < sleeps.size(); i++)
    if (pthread_equal(sleeps[i].thread, thread)) out.push_back(sleeps[i].msec);
  return out;
}

size_t sleep_count() {
  std::lock_guard<std::mutex> guard(sleeps_lock);
  return sleeps.size();
}

// A sleep still in progress counts as not full.
int full_sleeps_of(pthread_t thread) {
  std::lock_guard<std::mutex> guard(sleeps_lock);
  int n = 0;
  for (const sleep_request& r : sleeps) n += pthread_equal(r.thread, thread) && r.full;
  return n;
}

}  // namespace wrapped

using namespace wrapped;

extern "C" {
// The linker binds these names to the original functions. Calling the plain name from a wrapper
// would lead back into the wrapper.
int __real_pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* a);
int __real_pthread_cond_init(pthread_cond_t* c, const pthread_condattr_t* a);
int __real_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg);
int __real_prctl(int option, ...);
int __real_pthread_key_create(pthread_key_t* key, void (*destructor)(void*));
int __real_pthread_mutex_lock(pthread_mutex_t* m);
int __real_pthread_mutex_unlock(pthread_mutex_t* m);
int __real_pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m);
int __real_pthread_cond_signal(pthread_cond_t* c);
int __real_pthread_sigmask(int how, const sigset_t* set, sigset_t* old);
void __real_kest_bt_exit_vorn(void);
void __real_kest_bt_enter_vorn(void);
int __real_kest_bt_is_in_blocking_section(void);
bool __real_st_tick_sleep(st_tick_sleeper* s, const st_timeout* interval);
int __real_pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t clock, const struct timespec* t);
int __real_pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t);

// The wait is logged before a failure is decided, so an armed failure leaves an entry too.
int __wrap_pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t clock, const struct timespec* t) {
  timed_waits.push_back({clock, *t});
  return cond_clockwait.fails(c) ? cond_clockwait.error.load() : __real_pthread_cond_clockwait(c, m, clock, t);
}
// Logged only: no record counts this call or can make it fail.
int __wrap_pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t) {
  timed_waits.push_back({(clockid_t)-1, *t});
  return __real_pthread_cond_timedwait(c, m, t);
}

// After arm(2, EAGAIN) the first matching call lowers `fail_in` to 1 and is forwarded, the second
// lowers it to 0 and returns EAGAIN, and later ones are forwarded again.
int __wrap_pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* a) {
  return mutex_init.fails(m) ? mutex_init.error.load() : __real_pthread_mutex_init(m, a);
}
int __wrap_pthread_cond_init(pthread_cond_t* c, const pthread_condattr_t* a) {
  return cond_init.fails(c) ? cond_init.error.load() : __real_pthread_cond_init(c, a);
}
// No object is passed to fails(), so an arm that names one never matches here.
int __wrap_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
  return thread_create.fails() ? thread_create.error.load() : __real_pthread_create(t, a, fn, arg);
}
// Unlike the pthread calls, prctl reports failure by returning -1 with the reason in errno.
int __wrap_prctl(int option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5) {
  if (name_call.fails()) {
    errno = name_call.error.load();
    return -1;
  }
  return __real_prctl(option, a2, a3, a4, a5);
}
int __wrap_pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  return key_create.fails() ? key_create.error.load() : __real_pthread_key_create(key, destructor);
}
// A failing call does nothing, as POSIX calls fail before acting; only a
// failed unlock still gives the mutex up, so that later users of a mutex are
// not stuck behind a failure real mutexes of this kind never have.
int __wrap_pthread_mutex_lock(pthread_mutex_t* m) {
  return mutex_lock.fails(m) ? mutex_lock.error.load() : __real_pthread_mutex_lock(m);
}
int __wrap_pthread_mutex_unlock(pthread_mutex_t* m) {
  // fails() counts the call and steps the countdown, so it is asked exactly once per call.
  if (!mutex_unlock.fails(m)) return __real_pthread_mutex_unlock(m);
  __real_pthread_mutex_unlock(m);
  return mutex_unlock.error.load();
}
// Counted on entry, so a thread still asleep is already included.
int __wrap_pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
  return cond_wait.fails(c) ? cond_wait.error.load() : __real_pthread_cond_wait(c, m);
}
int __wrap_pthread_cond_signal(pthread_cond_t* c) {
  return cond_signal.fails(c) ? cond_signal.error.load() : __real_pthread_cond_signal(c);
}
int __wrap_pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
  return sigmask.fails() ? sigmask.error.load() : __real_pthread_sigmask(how, set, old);
}
bool __wrap_st_tick_sleep(st_tick_sleeper* s, const st_timeout* interval) {
  // Rounds down to whole milliseconds: 1 s and 500000000 ns give 1500.
  const long msec = interval->tv_sec * 1000 + interval->tv_nsec / 1000000;
  size_t at;
  {
    // The lock is dropped before sleeping; otherwise other tick threads and the queries would wait
    // out the interval.
    std::lock_guard<std::mutex> guard(sleeps_lock);
    // An index, because another thread's push_back may move the elements during the sleep.
    at = sleeps.size();
    sleeps.push_back({pthread_self(), msec, false});
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(msec);
  const bool stopped = __real_st_tick_sleep(s, interval);
  // Judged by the clock, not by the result: a stop that arrives at or after the deadline still
  // leaves a full sleep.
  const bool full = std::chrono::steady_clock::now() >= deadline;
  std::lock_guard<std::mutex> guard(sleeps_lock);
  sleeps[at].full = full;
  return stopped;
}
void __wrap_kest_bt_exit_vorn(void) {
  bt_exits++;
  __real_kest_bt_exit_vorn();
}
void __wrap_kest_bt_enter_vorn(void) {
  bt_enters++;
  __real_kest_bt_enter_vorn();
}
int __wrap_kest_bt_is_in_blocking_section(void) {
  bt_mode_queries++;
  return __real_kest_bt_is_in_blocking_section();
}
}
