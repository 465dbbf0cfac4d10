// Interrupts of language threads and the waits they end: each thread's queue
// of pending interrupts, the scopes that hold them back, and the one wait
// loop (kest_thread_wait) that every interruptible wait of the library and
// the module runs (protocol at the top of st_interrupts.cpp).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "kest/heap.h"
#include "kest/lock_annotations.h"
#include "kest/threads.h"

typedef pthread_mutex_t KEST_CAPABILITY("mutex") st_interrupt_mutex;

// Who to call to end the wait a thread is in: set by the thread itself for
// the length of one wait, called by interrupters and the signal wake-up.
struct st_waker {
  void (*wake)(void* arg);
  void* arg;
  bool on_interrupt;  // an interrupt ends the wait (none are held back)
  bool on_signal;     // a recorded signal ends it too
};

// One per thread, in its termination status (so it lives as long as the
// descriptor that interrupters hold, after the thread has ended too).
struct st_interrupt_cell {
  st_interrupt_mutex lock;  // a leaf: held only for the few steps below
  pthread_cond_t calls_done KEST_GUARDED_BY(lock);  // waker_calls fell to 0
  value queue[KEST_THREAD_INTERRUPT_QUEUE_BOUND] KEST_GUARDED_BY(lock);  // roots: scanned with the ring
  int head KEST_GUARDED_BY(lock);
  int count KEST_GUARDED_BY(lock);
  bool ended KEST_GUARDED_BY(lock);  // the thread is gone: interrupts are dropped
  int32_t domain_id KEST_GUARDED_BY(lock);
  const st_waker* waker KEST_GUARDED_BY(lock);  // the wait in progress, or null
  int waker_calls KEST_GUARDED_BY(lock);  // calls of `waker` under way, made outside `lock`
  // count > 0. Written under `lock`; read without it by the thread itself
  // on its way back into the runtime and in its waits (see the protocol).
  std::atomic<int> pending;
  // Nesting of the thread's defer scopes: written by the thread itself only
  // (relaxed: it publishes nothing). A wait takes its value at the wait's
  // start into its waker, which interrupters read under `lock`; the join
  // graph's walk reads it of a thread in a join, where it does not change.
  std::atomic<int> deferred;
};

// Set-up of a cell inside a new termination status, and its end there. 0 or
// the POSIX error of making its lock.
int st_interrupt_cell_init(st_interrupt_cell* c);
void st_interrupt_cell_destroy(st_interrupt_cell* c);
// Fork child (one thread): re-makes the lock in place. A cell of a thread
// that did not survive the fork is marked ended by interrupts_after_fork.
void st_interrupt_cell_reinit(st_interrupt_cell* c);

// The thread of `c` now belongs to domain `domain_id` (its descriptor is set).
void interrupts_attach(st_interrupt_cell* c, int32_t domain_id);
// The thread of `c` is gone for good: later interrupts are dropped, and
// those still queued are dropped and counted.
void interrupts_detach(st_interrupt_cell* c);
// Fork child, for a record that did not survive: its queue is dropped and
// counted without taking its lock (whose copy may be held by a thread of
// the parent).
void interrupts_drop_in_fork_child(st_interrupt_cell* c);

// The caller's cell wants an interrupt raised at its next safepoint: on its
// way back into the runtime the thread asks for one. Relaxed: see the protocol.
inline bool interrupts_deliverable(const st_interrupt_cell* c) {
  return c->pending.load(std::memory_order_relaxed) != 0 && c->deferred.load(std::memory_order_relaxed) == 0;
}

// The host's pending-actions hook: raises the first deliverable interrupt of
// the calling thread, if any.
void interrupts_run_pending(void);
// The host's signal wake-up hook: ends every wait that asked to end on a
// signal (outside any runtime).
void interrupts_wake_for_signals(void);
// The host's kest_blocking_call hooks: the call's unblocking function is the
// calling thread's waker for the length of the call.
int interrupts_blocking_call_begin(void (*unblock)(void*), void* arg, unsigned flags);
void interrupts_blocking_call_end(void);

// Calls fn(arg, cell) for every live cell, holding the list of live
// termination statuses (st_pthreads.cpp).
void st_events_visit_cells(void (*fn)(void* arg, st_interrupt_cell* c), void* arg);

// Process-wide counts (kest_thread_interrupt_counts).
void interrupts_get_counts(kest_thread_interrupt_counts* out);

// Calls `action` on every queued exception of `c` (the collector's scan).
void interrupts_scan_roots(st_interrupt_cell* c, scanning_action action, void* fdata);
