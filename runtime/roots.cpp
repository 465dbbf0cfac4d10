// Local-root frames, global roots and the scanning of a parked thread's roots.
#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "internal.h"

std::atomic<kest_scan_roots_hook_fn> kest_scan_roots_hook{nullptr};

namespace {
// Global roots: registered from any thread; read by the collector while the
// world is stopped. Guarded by g_roots_mutex (a leaf lock).
pthread_mutex_t g_roots_mutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<value*>* g_global_roots;  // made on first registration

// g_roots_mutex as a BasicLockable, for std::lock_guard.
struct roots_lock {
  void lock() { pthread_mutex_lock(&g_roots_mutex); }
  void unlock() { pthread_mutex_unlock(&g_roots_mutex); }
};
roots_lock g_roots_lock;
}  // namespace

void kest_push_root_frame(kest_root_frame* frame) {
  kest_domain_state* st = state_of_holder("kest_push_root_frame");
  frame->next = st->local_roots;
  st->local_roots = frame;
}

void kest_pop_root_frame(kest_root_frame* frame) {
  kest_domain_state* st = state_of_holder("kest_pop_root_frame");
  if (st->local_roots != frame)
    kest_fatal_error("local-root frame popped out of order: the thread's local roots were lost or replaced");
  st->local_roots = frame->next;
}

void kest_register_global_root(value* root) {
  // Refused here, where the mistake is: the collector reads every root, so a
  // null one would fault in whichever thread next collects.
  if (root == nullptr) kest_fatal_error("kest_register_global_root: the root's address is null");
  // Growing the table can throw std::bad_alloc (a handler makes it
  // OutOfMemory): the mutex must not stay locked, or the next collection
  // waits for it for ever.
  std::lock_guard<roots_lock> guard(g_roots_lock);
  if (kest_fault_hit(KEST_FAULT_GLOBAL_ROOT)) throw std::bad_alloc();
  if (!g_global_roots) g_global_roots = new std::vector<value*>();
  g_global_roots->push_back(root);
}

void kest_remove_global_root(value* root) {
  pthread_mutex_lock(&g_roots_mutex);
  if (g_global_roots) {
    auto it = std::find(g_global_roots->begin(), g_global_roots->end(), root);
    if (it != g_global_roots->end()) g_global_roots->erase(it);
  }
  pthread_mutex_unlock(&g_roots_mutex);
}

void scan_global_roots(scanning_action action, void* data) {
  pthread_mutex_lock(&g_roots_mutex);
  if (g_global_roots)
    for (value* r : *g_global_roots) action(data, *r, r);
  pthread_mutex_unlock(&g_roots_mutex);
}

void roots_reinit_after_fork(void) { pthread_mutex_init(&g_roots_mutex, nullptr); }

void kest_do_local_roots(scanning_action action, scanning_action_flags, void* data,
                         kest_root_frame* roots, kest_stack* stack, value* gc_regs) {
  for (kest_root_frame* f = roots; f; f = f->next)
    for (intptr_t i = 0; i < f->count; i++) action(data, *f->slots[i], f->slots[i]);
  if (stack)
    for (intptr_t i = 0; i < stack->sp; i++) action(data, stack->slots[i], &stack->slots[i]);
  if (gc_regs)
    for (int i = 0; i < KEST_GC_REGS_SLOTS; i++) action(data, gc_regs[i], &gc_regs[i]);
}
