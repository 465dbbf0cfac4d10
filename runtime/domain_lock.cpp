// The domain lock: a mutex held by whoever runs the domain's runtime (a
// language thread, or the bt thread while it services the domain), and the
// thread-local record of holding it (held_domain_state, internal.h).
#include "internal.h"

__thread kest_domain_state* held_domain_state = nullptr;
const std::atomic<uintptr_t> g_outside_runtime_flag{1};

namespace {
// Both thread-locals change together: the holder's kest_poll reads its
// domain's flag, every other thread's the one raised for good.
inline void note_held(kest_domain_state* st) {
  held_domain_state = st;
  kest_safepoint_flag = &st->interrupt_pending;
}
inline void note_released() {
  held_domain_state = nullptr;
  kest_safepoint_flag = &g_outside_runtime_flag;
}
}  // namespace

// The primitives the annotations rest on: the mutex behind the role.
void kest_acquire_domain_lock(void) KEST_NO_LOCK_ANALYSIS("the role's primitive") {
  kest_domain_state* st = kest_state;
  kest_domain_private* p = st->priv;
  pthread_mutex_lock(&p->domain_lock);
  note_held(st);
}

void kest_release_domain_lock(void) KEST_NO_LOCK_ANALYSIS("the role's primitive") {
  kest_domain_private* p = kest_state->priv;
  note_released();
  pthread_mutex_unlock(&p->domain_lock);
}

void reset_domain_lock(void) {
  kest_domain_private* p = kest_state->priv;
  pthread_mutex_init(&p->domain_lock, nullptr);
  note_released();
}

bool kest_domain_lock_is_mine(void) { return held_domain_state != nullptr; }

void runtime_not_held(const char* call) {
  if (kest_state == nullptr) outside_every_domain(call);
  kest_fatal_error("%s: called from a thread that does not hold its domain's runtime (it is in a blocking "
                   "section, where a thread touches no value and calls nothing that needs the runtime until "
                   "it leaves)",
                   call);
}
