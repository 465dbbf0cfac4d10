// The shared part of the module's synchronization blocks (mutexes,
// condition variables, queues, semaphores, events, barriers): each is a
// custom block whose payload starts with a kit_core, holding the object's
// state beside a leaf mutex that guards it. One description of each type
// (kit_type) drives the making of its POSIX objects, their end in the
// finalizer and their re-making in a fork child.
//
// `guard` is a leaf: it is held only for short steps that neither allocate,
// nor block, nor give the runtime up, by threads inside the runtime and by
// waiters outside it (kest::waits). A runtime holder that waits for it waits
// only for such a step, so no collection and no other domain waits on it for
// long. State that names heap values (a queue's items) changes only under
// `guard` and in the runtime: a collection, which needs every running domain
// at a safepoint, never sees it change.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "kest/heap.h"
#include "kest/value.h"
#include "wait.h"

namespace kest::kit {

struct kit_core;

// What the kit needs to know of one type of block.
struct kit_type {
  // Its custom operations: their address tells the type's blocks from any
  // other value, and their finalizer is finalize_block.
  kest_custom_operations ops;
  // For wrong-kind errors: "<operation>: not <noun>".
  const char* noun;
  // The payload's size, its first member a kit_core.
  size_t bytes;
  // The payload's condition variables, by offset: made with the block,
  // destroyed by its finalizer, re-made in a fork child.
  size_t cond_offsets[3];
  size_t cond_count;
  // In a fork child, after the guard and condition variables are re-made:
  // forgets what the threads that did not survive left in the state
  // (waiter counts, claims, queued waiters, a lock they held). May be null.
  void (*forget_in_child)(kit_core* core);
};

struct kit_core {
  pthread_mutex_t guard;
  const kit_type* type;
  bool made;  // false until the POSIX objects exist: the finalizer tests it
  // Every made block is linked here while it lives (kit_blocks.cpp).
  kit_core* next;
  kit_core* prev;
};

// A new custom block of `type` with a zeroed payload whose guard and
// condition variables are made. Raises SystemError "<operation>: ..."
// (nothing left to finalize) or OutOfMemory. `set_up(core, arg)`, when
// given, runs before the block joins the list of live blocks, where
// visit_blocks' callers in other threads find it: what they read is set up
// there. The caller sets the rest up before it lets another thread see the
// block.
value make_block(const kit_type* type, const char* operation, void (*set_up)(kit_core* core, const void* arg) = nullptr,
                 const void* arg = nullptr);

// The finalizer of every kit type: destroys the POSIX objects of a made
// block and stops tracking it. Nobody can reach the block any more, so
// nobody waits on it; a failure has no one to be reported to.
void finalize_block(value v);

// Raises InvalidArgument "<operation>: not <noun>".
[[noreturn]] void raise_wrong_kind(const char* operation, const char* noun);

// The payload of `v` when it is a block of `type`; otherwise raises
// InvalidArgument "<operation>: not <noun>". Inline: every operation pays
// for it, an uncontended lock and unlock twice.
inline kit_core* core_of(value v, const kit_type* type, const char* operation) {
  if (!kest_is_block(v) || kest_tag_of(v) != KEST_TAG_CUSTOM || kest_custom_ops_of(v) != &type->ops)
    raise_wrong_kind(operation, type->noun);
  return static_cast<kit_core*>(kest_custom_data(v));
}

template <class Payload>
Payload* payload_of(value v, const kit_type* type, const char* operation) {
  return reinterpret_cast<Payload*>(core_of(v, type, operation));
}

// Calls fn(core, arg) for every live block of `type`, holding the list's
// lock (a leaf but for the blocks' guards, which fn may take: the list's
// lock comes first). fn must not allocate, raise or give the runtime up.
void visit_blocks(const kit_type* type, void (*fn)(kit_core* core, void* arg), void* arg);

// Raises the kit exception `name` (Queue.Closed, Barrier.Broken) with the
// message `operation: why`. It allocates: never called holding a guard.
[[noreturn]] void raise_named(const char* name, const char* operation, const char* why);

// Scoped hold of a block's guard, for steps in the runtime; nothing that
// allocates or raises runs while it is held. Not examined: a default mutex
// fails only when corrupted.
class guard_hold {
 public:
  explicit guard_hold(kit_core* core) : m_(&core->guard) { pthread_mutex_lock(m_); }
  ~guard_hold() { pthread_mutex_unlock(m_); }
  guard_hold(const guard_hold&) = delete;
  guard_hold& operator=(const guard_hold&) = delete;

 private:
  pthread_mutex_t* m_;
};

// What every operation starts with: the caller's right to run language
// code (fatal otherwise, naming the operation), then the thread library,
// whose waits and records the kit uses (initialized once; it may allocate).
void enter(const char* operation);

}  // namespace kest::kit
