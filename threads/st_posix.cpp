// Timing for the tick thread.
#include "st_posix.h"

#include <errno.h>

#include "kest/fail.h"

namespace {
constexpr long MSEC_PER_SEC = 1000;
constexpr long NSEC_PER_MSEC = 1000000;
constexpr long NSEC_PER_SEC = 1000000000;

[[noreturn, gnu::cold]] void sleeper_failed(const char* call, int rc) {
  char buffer[256];
  kest_fatal_error("tick thread: %s failed: %s", call, kest_strerror(rc, buffer, sizeof buffer));
}

void lock_sleeper(st_tick_sleeper* s) {
  if (int rc = pthread_mutex_lock(&s->lock); rc != 0) sleeper_failed("pthread_mutex_lock", rc);
}
void unlock_sleeper(st_tick_sleeper* s) {
  if (int rc = pthread_mutex_unlock(&s->lock); rc != 0) sleeper_failed("pthread_mutex_unlock", rc);
}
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

int st_mutex_cond_init(pthread_mutex_t* lock, pthread_cond_t* cond, bool monotonic, bool adaptive) {
  pthread_mutexattr_t mutex_attr;
  int rc = pthread_mutexattr_init(&mutex_attr);
  if (rc != 0) return rc;
  if (adaptive) rc = pthread_mutexattr_settype(&mutex_attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  if (rc == 0) rc = pthread_mutex_init(lock, &mutex_attr);
  pthread_mutexattr_destroy(&mutex_attr);
  if (rc != 0) return rc;
  if (!monotonic) {
    rc = pthread_cond_init(cond, nullptr);
  } else {
    pthread_condattr_t attr;
    rc = pthread_condattr_init(&attr);
    if (rc == 0) {
      rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
      if (rc == 0) rc = pthread_cond_init(cond, &attr);
      pthread_condattr_destroy(&attr);
    }
  }
  if (rc != 0) pthread_mutex_destroy(lock);
  return rc;
}

void st_mutex_cond_destroy(pthread_mutex_t* lock, pthread_cond_t* cond) {
  pthread_cond_destroy(cond);
  pthread_mutex_destroy(lock);
}

int st_tick_sleeper_prepare(st_tick_sleeper* s) {
  if (!s->init) {
    int rc = st_mutex_cond_init(&s->lock, &s->wake, true);
    if (rc != 0) return rc;
    s->init = true;
  }
  // No tick thread uses the record now: the previous one, if any, was joined.
  s->stop = false;
  s->started = false;
  return 0;
}

bool st_tick_sleep(st_tick_sleeper* s, const st_timeout* interval) {
  // An absolute deadline: a wake-up that is neither the stop nor the
  // deadline (a spurious one) goes back to sleep for what is left.
  st_timeout deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += interval->tv_sec;
  deadline.tv_nsec += interval->tv_nsec;
  if (deadline.tv_nsec >= NSEC_PER_SEC) {
    deadline.tv_sec++;
    deadline.tv_nsec -= NSEC_PER_SEC;
  }
  lock_sleeper(s);
  while (!s->stop) {
    int rc = pthread_cond_timedwait(&s->wake, &s->lock, &deadline);
    if (rc == ETIMEDOUT) break;
    if (rc != 0) sleeper_failed("pthread_cond_timedwait", rc);
  }
  const bool stop = s->stop;
  unlock_sleeper(s);
  return stop;
}

void st_tick_sleeper_stop(st_tick_sleeper* s) {
  lock_sleeper(s);
  s->stop = true;
  // Under the lock: the tick thread is either before its check of `stop`
  // (and sees it) or inside the wait (and is woken).
  int rc = pthread_cond_signal(&s->wake);
  unlock_sleeper(s);
  if (rc != 0) sleeper_failed("pthread_cond_signal", rc);
}

void st_tick_sleeper_announce(st_tick_sleeper* s) {
  lock_sleeper(s);
  s->started = true;
  // Broadcast: the starter waits on the condition variable the stop uses.
  int rc = pthread_cond_broadcast(&s->wake);
  unlock_sleeper(s);
  if (rc != 0) sleeper_failed("pthread_cond_broadcast", rc);
}

void st_tick_sleeper_wait_started(st_tick_sleeper* s) {
  lock_sleeper(s);
  while (!s->started) {
    if (int rc = pthread_cond_wait(&s->wake, &s->lock); rc != 0) sleeper_failed("pthread_cond_wait", rc);
  }
  unlock_sleeper(s);
}
