// A bare model of the master lock's algorithm, the reference its figures are
// measured against: the mutex, the busy flag, the waiter count and the
// condition variable, plus a mutex standing for the host's domain lock, with
// no runtime state, no bt-thread messages and no refinement of the steps.
// Release signals while it still holds the mutex, as the algorithm has it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

struct model_master_lock {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t domain_lock = PTHREAD_MUTEX_INITIALIZER;  // held by whoever set busy
  bool busy = false;                                         // guarded by lock
  std::atomic<uintptr_t> waiters{0};  // changed under lock; read without it by the yield's first test
  pthread_cond_t is_free = PTHREAD_COND_INITIALIZER;
  uintptr_t last_waiters_seen = 0;  // the release's read, kept so that it is not optimized away
};

inline void model_acquire(model_master_lock& m) {
  pthread_mutex_lock(&m.lock);
  while (m.busy) {
    m.waiters.fetch_add(1);
    pthread_cond_wait(&m.is_free, &m.lock);
    m.waiters.fetch_sub(1);
  }
  m.busy = true;
  pthread_mutex_lock(&m.domain_lock);
  pthread_mutex_unlock(&m.lock);
}

inline void model_release(model_master_lock& m) {
  pthread_mutex_lock(&m.lock);
  m.busy = false;
  m.last_waiters_seen = m.waiters.load(std::memory_order_acquire);  // whether the bt thread is told
  pthread_mutex_unlock(&m.domain_lock);
  pthread_cond_signal(&m.is_free);
  pthread_mutex_unlock(&m.lock);
}

// Hands the lock to a waiter, if there is one, and waits to get it back.
inline void model_yield(model_master_lock& m) {
  if (m.waiters.load(std::memory_order_acquire) == 0) return;
  pthread_mutex_lock(&m.lock);
  if (m.waiters.load(std::memory_order_acquire) == 0) {
    pthread_mutex_unlock(&m.lock);
    return;
  }
  m.busy = false;
  m.waiters.fetch_add(1);
  pthread_cond_signal(&m.is_free);
  pthread_mutex_unlock(&m.domain_lock);
  do {
    pthread_cond_wait(&m.is_free, &m.lock);
  } while (m.busy);
  m.busy = true;
  m.waiters.fetch_sub(1);
  pthread_mutex_lock(&m.domain_lock);
  pthread_mutex_unlock(&m.lock);
}
