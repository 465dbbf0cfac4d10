// The shared part of the synchronization kit's blocks (queues, semaphores,
// events, barriers): each is a custom block whose payload starts with a
// kit_core, holding the object's state beside a leaf mutex that guards it.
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

struct kit_core {
  pthread_mutex_t guard;
  // In a fork child: re-makes the payload's condition variables and forgets
  // what the threads that did not survive left (waiter counts, claims,
  // queued waiters). The guard is re-made already.
  void (*remake_in_child)(kit_core* core);
  bool made;  // false until the POSIX objects exist: the finalizer tests it
  // Every made block is linked here while it lives (kit_blocks.cpp).
  kit_core* next;
  kit_core* prev;
};

// A new custom block of `ops` with a zeroed payload of `bytes`, whose first
// member is a kit_core; `init` makes the payload's condition variables (0 or
// an error number, the guard existing already). On success the block is
// made and tracked for fork children. Raises SystemError "<operation>: ..."
// (nothing left to finalize) or OutOfMemory.
value make_block(const kest_custom_operations* ops, size_t bytes, const char* operation,
                 int (*init)(kit_core* core), void (*remake_in_child)(kit_core* core));

// Fork child only (one thread exists): re-makes every live block's guard,
// then its own objects and state (kit_core::remake_in_child). Run by the
// module's fork-child hook.
void remake_blocks_in_fork_child();

// The finalizer's share: untracks a made block and destroys its guard (the
// type's finalizer destroys its condition variables first).
void destroy_core(kit_core* core);

// The payload of `v` when it is a custom block of `ops`; otherwise raises
// InvalidArgument naming `operation`.
kit_core* core_of(value v, const kest_custom_operations* ops, const char* operation);

template <class Payload>
Payload* payload_of(value v, const kest_custom_operations* ops, const char* operation) {
  return reinterpret_cast<Payload*>(core_of(v, ops, operation));
}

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
