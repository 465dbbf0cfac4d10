// The domain lock: a mutex held by whoever runs the domain's runtime (a
// language thread, or the bt thread while it services the domain).
#include "internal.h"

// The primitives the annotations rest on: the mutex behind the role.
void kest_acquire_domain_lock(void) KEST_NO_LOCK_ANALYSIS("the role's primitive") {
  kest_domain_private* p = kest_state->priv;
  pthread_mutex_lock(&p->domain_lock);
  p->owner.store(thread_token(), std::memory_order_relaxed);
}

void kest_release_domain_lock(void) KEST_NO_LOCK_ANALYSIS("the role's primitive") {
  kest_domain_private* p = kest_state->priv;
  p->owner.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&p->domain_lock);
}

void reset_domain_lock(void) {
  kest_domain_private* p = kest_state->priv;
  pthread_mutex_init(&p->domain_lock, nullptr);
  p->owner.store(0, std::memory_order_relaxed);
}

bool kest_domain_lock_is_mine(void) {
  kest_domain_state* st = kest_state;
  return st && st->priv->owner.load(std::memory_order_relaxed) == thread_token();
}

void assert_domain_lock_held(const char* who) {
#ifndef NDEBUG
  if (!kest_domain_lock_is_mine()) kest_fatal_error("%s: called without its domain's lock", who);
#else
  (void)who;
#endif
}
