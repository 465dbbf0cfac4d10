// Making, checking and finalizing the module's synchronization blocks, and
// their fork-child rule.
//
// Fork child. The child of kest_fork has only the thread that forked, which
// held its runtime, so it held no guard and waited in nothing; the state in
// every block is a copy, which may be locked, count waiters or queue them
// for threads that do not exist there. Used as they are, a lock of such a
// block would wait for ever. So the module's one fork-child hook re-makes,
// in place, every live block's guard and condition variables (the copies
// are never destroyed), then lets the type forget what the vanished threads
// left (kit_type::forget_in_child): a mutex the forking thread held stays
// held by it, every other is free; no block has waiters. The hook runs as
// the thread library's fork-child hook: the last step of the child's
// rebuild, whose order threads/st_fork_child.cpp states.
//
// registry_lock guards the list of live blocks; it is a leaf but for the
// blocks' guards, which visit_blocks' callers take under it. It is held to
// link (a runtime holder making a block), to unlink (the collector
// finalizing one) and to visit. kest_fork forks while the forking thread
// holds the only running domain's runtime, outside any collection, so nobody
// holds it then; the child re-makes it all the same, as every other lock of
// the module.
#include "kit_blocks.h"

#include <cerrno>
#include <cstdio>

#include "kest/fail.h"
#include "kest/list.h"
#include "kest/thread.h"
#include "kest/threads.h"

namespace kest::kit {

namespace {

pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
kit_core* live_blocks = nullptr;  // guarded by registry_lock

pthread_cond_t* cond_at(kit_core* c, size_t i) {
  return reinterpret_cast<pthread_cond_t*>(reinterpret_cast<char*>(c) + c->type->cond_offsets[i]);
}

// The fork-child hook this one replaced (none unless another layer set one).
kest_thread_fork_child_fn earlier_fork_child_hook = nullptr;

// Runs in the child, where this is the only thread. Results not examined:
// default mutexes and condition variables are made without allocating and
// cannot fail, and the child has nobody to report a failure to here.
void remake_blocks_in_fork_child() {
  if (earlier_fork_child_hook != nullptr) earlier_fork_child_hook();
  pthread_mutex_init(&registry_lock, nullptr);
  for (kit_core* c = live_blocks; c != nullptr; c = c->next) {
    pthread_mutex_init(&c->guard, nullptr);
    for (size_t i = 0; i < c->type->cond_count; i++) pthread_cond_init(cond_at(c, i), nullptr);
    if (c->type->forget_in_child != nullptr) c->type->forget_in_child(c);
  }
}

// Once per process; thread-safe as a function-local static. Before the
// first block is made, so that no block made can miss a fork.
void watch_forks() {
  static const bool watching = [] {
    earlier_fork_child_hook = kest_thread_set_fork_child_hook(remake_blocks_in_fork_child);
    return true;
  }();
  (void)watching;
}

// Destroys the first `n` condition variables of `c`.
void destroy_conds(kit_core* c, size_t n) {
  for (size_t i = 0; i < n; i++) pthread_cond_destroy(cond_at(c, i));
}

}  // namespace

void enter(const char* operation) {
  kest_thread_check_caller(operation);
  kest::thread::init();
}

value make_block(const kit_type* type, const char* operation, void (*set_up)(kit_core* core, const void* arg),
                 const void* arg) {
  watch_forks();
  value v = kest_alloc_custom(&type->ops, type->bytes, 0, 1);
  kit_core* c = static_cast<kit_core*>(kest_custom_data(v));
  c->made = false;
  c->type = type;
  kest_check_error(pthread_mutex_init(&c->guard, nullptr), operation);
  for (size_t i = 0; i < type->cond_count; i++) {
    if (int rc = pthread_cond_init(cond_at(c, i), nullptr); rc != 0) {
      destroy_conds(c, i);
      pthread_mutex_destroy(&c->guard);
      kest_check_error(rc, operation);
    }
  }
  c->made = true;
  if (set_up != nullptr) set_up(c, arg);
  pthread_mutex_lock(&registry_lock);
  kest_list_push(live_blocks, c);
  pthread_mutex_unlock(&registry_lock);
  return v;
}

void finalize_block(value v) {
  kit_core* c = static_cast<kit_core*>(kest_custom_data(v));
  if (!c->made) return;
  pthread_mutex_lock(&registry_lock);
  kest_list_remove(live_blocks, c);
  pthread_mutex_unlock(&registry_lock);
  destroy_conds(c, c->type->cond_count);
  pthread_mutex_destroy(&c->guard);
}

void raise_wrong_kind(const char* operation, const char* noun) {
  // A fixed buffer: the operation names and nouns are short literals of the module.
  char message[160];
  snprintf(message, sizeof message, "%s: not %s", operation, noun);
  kest_invalid_argument(message);
}

void visit_blocks(const kit_type* type, void (*fn)(kit_core* core, void* arg), void* arg) {
  pthread_mutex_lock(&registry_lock);
  for (kit_core* c = live_blocks; c != nullptr; c = c->next)
    if (c->type == type) fn(c, arg);
  pthread_mutex_unlock(&registry_lock);
}

void raise_named(const char* name, const char* operation, const char* why) {
  char message[200];
  snprintf(message, sizeof message, "%s: %s", operation, why);
  value text = kest_alloc_string(message);
  kest_local_roots roots(text);
  kest_raise(kest_exception_new(name, text));
}

}  // namespace kest::kit
