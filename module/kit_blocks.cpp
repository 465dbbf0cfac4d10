// Making, checking and finalizing the synchronization kit's blocks, and
// their fork-child rule: the child has only the forking thread, which held
// its runtime, so it held no guard and waited in nothing. Every live block's
// guard and condition variables are re-made there (the copies may be held,
// or count waiters, for threads that do not exist), and what vanished
// threads left in the state is forgotten (kit_core::remake_in_child). The
// module's one fork-child hook does it, after the mutexes and condition
// variables (fork_child.cpp).
//
// registry_lock guards the list; a leaf, held only to link and unlink, by a
// runtime holder making a block or by the collector finalizing one.
#include "kit_blocks.h"

#include <cerrno>
#include <cstdio>

#include "kest/fail.h"
#include "kest/list.h"
#include "kest/thread.h"
#include "sync_blocks.h"

namespace kest::kit {

namespace {

pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
kit_core* live_blocks = nullptr;  // guarded by registry_lock

void track(kit_core* c) {
  pthread_mutex_lock(&registry_lock);
  kest_list_push(live_blocks, c);
  pthread_mutex_unlock(&registry_lock);
}

void untrack(kit_core* c) {
  pthread_mutex_lock(&registry_lock);
  kest_list_remove(live_blocks, c);
  pthread_mutex_unlock(&registry_lock);
}

}  // namespace

// Runs in the child, where this is the only thread, from the module's
// fork-child hook (fork_child.cpp). Results not examined: default mutexes and
// condition variables are made without allocating and cannot fail, and the
// child has nobody to report to here.
void remake_blocks_in_fork_child() {
  pthread_mutex_init(&registry_lock, nullptr);
  for (kit_core* c = live_blocks; c != nullptr; c = c->next) {
    pthread_mutex_init(&c->guard, nullptr);
    c->remake_in_child(c);
  }
}

void enter(const char* operation) {
  kest_thread_check_caller(operation);
  kest::thread::init();
}

value make_block(const kest_custom_operations* ops, size_t bytes, const char* operation,
                 int (*init)(kit_core* core), void (*remake)(kit_core* core)) {
  sync_blocks::watch_forks();
  value v = kest_alloc_custom(ops, bytes, 0, 1);
  kit_core* c = static_cast<kit_core*>(kest_custom_data(v));
  c->made = false;
  c->remake_in_child = remake;
  kest_check_error(pthread_mutex_init(&c->guard, nullptr), operation);
  if (int rc = init(c); rc != 0) {
    pthread_mutex_destroy(&c->guard);
    kest_check_error(rc, operation);
  }
  c->made = true;
  track(c);
  return v;
}

void destroy_core(kit_core* c) {
  untrack(c);
  pthread_mutex_destroy(&c->guard);
}

kit_core* core_of(value v, const kest_custom_operations* ops, const char* operation) {
  if (!kest_is_block(v) || kest_tag_of(v) != KEST_TAG_CUSTOM || kest_custom_ops_of(v) != ops)
    kest_invalid_argument(operation);
  return static_cast<kit_core*>(kest_custom_data(v));
}

void raise_named(const char* name, const char* operation, const char* why) {
  char message[200];
  snprintf(message, sizeof message, "%s: %s", operation, why);
  value text = kest_alloc_string(message);
  kest_local_roots roots(text);
  kest_raise(kest_exception_new(name, text));
}

}  // namespace kest::kit
