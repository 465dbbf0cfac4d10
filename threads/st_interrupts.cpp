// Interrupts of language threads, and the wait loop they end.
//
// Protocol. Every thread has one cell (st_interrupt_cell), kept in its
// termination status so that an interrupter holding only the descriptor
// finds it, ended or not.
// - Queueing. An interrupter (a runtime holder of any domain) takes the
//   cell's lock, appends the exception, sets `pending`, and, if the thread
//   is in a wait that an interrupt ends, counts a call of that wait's waker.
//   It lets the lock go, asks the thread's domain for pending actions
//   (kest_request_actions: a thread running language code raises at its next
//   safepoint), calls the waker, and takes the lock again to uncount the
//   call. It never waits for the thread.
// - Wakers. A thread registers its waker under the lock for one wait and
//   clears it under the lock afterwards, waiting until no call is under way.
//   So a waker is never called once its wait is over, what it names (on the
//   waiter's stack, or in blocks the waiter keeps rooted) outlives every
//   call, and no lock of the library is held across a call.
// - Ending a wait. A wait tests `pending` under its own guard before each
//   sleep; the interrupter sets it before calling the waker, which takes
//   that guard to broadcast, so the test sees it or the broadcast comes
//   after the sleep began. The test comes before the wait's ready(): what
//   the interrupter does after its interrupt (a push, an unlock) happens
//   after that broadcast, so a waiter that finds the wait ready then finds
//   `pending` set too, and leaves what it would have taken to others.
// - Abandoning. A wait stopped by an interrupt or a signal has left its
//   guard when it takes the runtime back, and is still registered with its
//   object meanwhile (counted, queued): the object may have served it since.
//   abandon() runs under the guard once the runtime is held, and asks the
//   object again: it undoes the registration and passes on what it was
//   given (the interrupt is then raised), or reports the wait satisfied
//   when that cannot be undone (the interrupt stays queued). The pending
//   actions a wait runs in the runtime (a collection, signal handlers) run
//   with the thread's interrupts held back: one that arrives meanwhile is
//   taken this way once they are done, never raised past abandon().
// - Coming back. On its way back into the runtime (leaving a blocking
//   section, after a yield, at its start) a thread with a deliverable
//   interrupt asks its own domain for pending actions: the interrupter's
//   request may have been taken by another holder of the domain. A relaxed
//   load is enough there: a request taken by another holder was read with
//   the acquire of the domain's safepoint flag after `pending` was set, and
//   that holder's release of the master lock comes before this thread's
//   acquire; a request not taken yet reaches this thread's next safepoint.
// - Raising. The host's pending-actions hook (interrupts_run_pending) runs at
//   a safepoint of the holder: unless the thread defers, it takes the first
//   exception off the queue under the lock and raises it; if more are
//   queued it asks for pending actions again, so the next is raised at the
//   next safepoint. Each exception leaves the queue once: raised exactly
//   once, or dropped and counted (at the thread's end, in a fork child).
// - Defer scopes: `deferred` is the thread's own nesting count. While it is
//   non-zero nothing is raised and no wait ends for an interrupt (the waker
//   registered says so); closing the outermost scope asks for pending
//   actions when something is queued.
// - Roots. The queued exceptions are scanned with the ring of the cell's
//   thread (kest_thread_scan_roots), under the cell's lock; the cell of an
//   ended thread holds none.
// - Signals. The host's signal watcher calls interrupts_wake_for_signals: it
//   walks the live cells under the live-status list's lock, counts a call of
//   every registered waker that wants signals, and calls them with no lock
//   held. A woken wait takes the runtime back and runs the handlers. A waker
//   wants signals only when its thread runs their handlers
//   (kest_runs_signal_handlers, read by that thread as it registers): by
//   default only domain 0's first thread, so that no other thread's wait is
//   ended, or blocking call cut short, for a handler it would not run.
// - Lock order (the whole table: docs/design.md): the live-status list's lock
//   (st_pthreads.cpp), then a cell's lock; a cell's lock is otherwise a leaf.
//   A wait's guard is taken by a waker call with no lock held, and by the
//   waiting thread with none held.
#include "st_interrupts.h"

#include <errno.h>
#include <time.h>

#include <new>
#include <vector>

#include "kest/domain.h"
#include "kest/fail.h"
#include "kest/signals.h"
#include "kest/thread_cancellation.h"
#include "st_stubs.h"
#include "st_thread_events.h"

namespace {

std::atomic<uint64_t> count_queued{0}, count_delivered{0}, count_dropped_ended{0}, count_dropped_full{0},
    count_dropped_exit{0};

void lock_cell(st_interrupt_cell* c) KEST_ACQUIRE(c->lock) KEST_NO_LOCK_ANALYSIS("the primitive") {
  // A default mutex, never destroyed while in use: lock and unlock cannot
  // fail but for a corrupted cell, which nothing here could repair.
  pthread_mutex_lock(&c->lock);
}
void unlock_cell(st_interrupt_cell* c) KEST_RELEASE(c->lock) KEST_NO_LOCK_ANALYSIS("the primitive") {
  pthread_mutex_unlock(&c->lock);
}

// Cancellation stays pending across the library's waits (the reason is at
// kest_thread_cancellation_off, kest/thread_cancellation.h).
using no_cancellation = kest_thread_cancellation_off;

void end_waker_call(st_interrupt_cell* c) {
  lock_cell(c);
  if (--c->waker_calls == 0) pthread_cond_broadcast(&c->calls_done);
  unlock_cell(c);
}

void drop_queue_locked(st_interrupt_cell* c) KEST_REQUIRES(c->lock) {
  count_dropped_exit.fetch_add((uint64_t)c->count, std::memory_order_relaxed);
  for (int i = 0; i < c->count; i++) c->queue[(c->head + i) % KEST_THREAD_INTERRUPT_QUEUE_BOUND] = kest_unit;
  c->head = 0;
  c->count = 0;
  c->pending.store(0, std::memory_order_relaxed);
}

// Takes the calling thread's first interrupt and raises it; returns when
// nothing is queued. The caller holds the runtime and has seen it
// deliverable.
void raise_first(kest_thread_t th) {
  st_interrupt_cell* c = th->interrupts;
  lock_cell(c);
  if (c->count == 0) {
    unlock_cell(c);
    return;
  }
  value exn = c->queue[c->head];
  c->queue[c->head] = kest_unit;
  c->head = (c->head + 1) % KEST_THREAD_INTERRUPT_QUEUE_BOUND;
  c->count--;
  const bool more = c->count != 0;
  c->pending.store(more ? 1 : 0, std::memory_order_relaxed);
  unlock_cell(c);
  // Nothing below allocates: `exn`, off the queue, is reachable only from here.
  count_delivered.fetch_add(1, std::memory_order_relaxed);
  thread_note_interrupt(th->timeline, th->domain_id);
  if (more) kest_set_action_pending(kest_state);
  kest_raise(exn);
}

// ---- the wait loop -------------------------------------------------------

void wake_guarded(void* arg) {
  auto* w = static_cast<const kest_thread_wait_request*>(arg);
  pthread_mutex_lock(w->guard);
  pthread_cond_broadcast(w->cond);
  pthread_mutex_unlock(w->guard);
}

void register_waker(st_interrupt_cell* c, const st_waker* w) {
  lock_cell(c);
  c->waker = w;
  unlock_cell(c);
}

void unregister_waker(st_interrupt_cell* c) {
  no_cancellation deferred;
  lock_cell(c);
  c->waker = nullptr;
  while (c->waker_calls != 0) pthread_cond_wait(&c->calls_done, &c->lock);
  unlock_cell(c);
}

bool passed(const timespec& deadline) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

enum class wait_end { ready, timed_out, stopped, failed };

// Under the wait's guard: abandon(), which tells whether the wait turned out
// satisfied.
bool abandon_locked(const kest_thread_wait_request* w) { return w->abandon != nullptr && w->abandon(w->arg) != 0; }

// The part outside the runtime: sleeps on the wait's condition variable
// until ready(), the deadline, or (when `interruptible`) a request to stop.
// A deliverable interrupt is tested first, so it wins over a readiness that
// came with it or after it; ready() wins over the deadline and a signal, so
// a lock or an item it took is never given back because a deadline passed
// or a signal came at the same moment.
// A failed call of the guard or the condition variable ends the wait with
// `failed` and its error in `*error`, the guard not held (a failed wait
// returns before it gives the guard up, so it is let go here).
wait_end wait_outside(const kest_thread_wait_request* w, const timespec* deadline, const st_interrupt_cell* c,
                      bool interruptible, bool on_interrupt, int* error) {
  no_cancellation deferred;
  int rc = pthread_mutex_lock(w->guard);
  if (rc != 0) {
    *error = rc;
    return wait_end::failed;
  }
  wait_end end;
  for (;;) {
    if (interruptible && on_interrupt && c->pending.load(std::memory_order_relaxed) != 0) {
      end = wait_end::stopped;
      break;
    }
    if (w->ready(w->arg) != 0) {
      end = wait_end::ready;
      break;
    }
    if (interruptible && kest_check_pending_signals()) {
      end = wait_end::stopped;
      break;
    }
    if (deadline == nullptr) {
      rc = pthread_cond_wait(w->cond, w->guard);
    } else if (passed(*deadline)) {
      end = abandon_locked(w) ? wait_end::ready : wait_end::timed_out;
      break;
    } else {
      rc = pthread_cond_clockwait(w->cond, w->guard, CLOCK_MONOTONIC, deadline);
      if (rc == ETIMEDOUT) rc = 0;  // the loop sees the deadline passed
    }
    if (rc != 0) {
      *error = rc;
      end = wait_end::failed;
      break;
    }
  }
  rc = pthread_mutex_unlock(w->guard);
  if (rc != 0 && end != wait_end::failed) {
    *error = rc;
    end = wait_end::failed;
  }
  return end;
}

// What entering a blocking section runs: a collection to take part in,
// signal handlers, the pending-actions hook; not the tick's yield (the wait
// gives the runtime up anyway).
value run_pending_actions(void*) {
  kest_process_pending_actions();
  return kest_unit;
}

// abandon() with the guard taken. Not examined: a default mutex fails only
// when corrupted, and the wait is ending with an exception anyway.
bool abandon_now(const kest_thread_wait_request* w) {
  if (w->abandon == nullptr) return false;
  pthread_mutex_lock(w->guard);
  const bool satisfied = abandon_locked(w);
  pthread_mutex_unlock(w->guard);
  return satisfied;
}

// The calling thread's interrupts held back for a scope, as a defer scope
// holds them (the count is the thread's own). The count it found comes back
// at its end, whatever the code inside did to it.
class interrupts_held {
 public:
  explicit interrupts_held(st_interrupt_cell* c) : c_(c), found_(c->deferred.load(std::memory_order_relaxed)) {
    c_->deferred.store(found_ + 1, std::memory_order_relaxed);
  }
  ~interrupts_held() { c_->deferred.store(found_, std::memory_order_relaxed); }
  interrupts_held(const interrupts_held&) = delete;
  interrupts_held& operator=(const interrupts_held&) = delete;

 private:
  st_interrupt_cell* c_;
  const int found_;
};

// A deliverable interrupt of the caller, asked about: abandon() first, then
// the interrupt is raised, or left queued for the next safepoint when
// abandon() found the wait satisfied (true).
bool stop_for_interrupt(const kest_thread_wait_request* w, kest_thread_t th) {
  if (abandon_now(w)) {
    kest_set_action_pending(kest_state);  // the next safepoint raises it
    return true;
  }
  raise_first(th);  // raises: only the thread itself takes from its queue
  return false;
}

// In the runtime, before each sleep: stops for a deliverable interrupt, and
// runs what is pending (a collection to take part in, signal handlers),
// each after abandon(). true when abandon() found the wait satisfied in
// front of an interrupt: the wait ends as ready, the interrupt left queued.
// The pending actions run with the thread's interrupts held back, and the
// test comes again after them: an interrupt that arrives while they run (a
// handler may give the runtime up, and the object may serve the wait
// meanwhile) is asked about as above, instead of being raised by the
// pending-actions hook past abandon()'s answer.
bool stop_if_asked(const kest_thread_wait_request* w, kest_thread_t th) {
  if (interrupts_deliverable(th->interrupts)) return stop_for_interrupt(w, th);
  if (kest_state->interrupt_pending.load(std::memory_order_acquire) == 0 && !kest_check_pending_signals())
    return false;
  value r;
  {
    interrupts_held held(th->interrupts);
    r = kest_protect(run_pending_actions, nullptr);
  }
  if (kest_is_exception_result(r)) {
    // Raised whatever abandon() says: a handler's exception has no queue to
    // wait in until the next safepoint.
    abandon_now(w);
    kest_raise(kest_exception_of_result(r));
  }
  return interrupts_deliverable(th->interrupts) && stop_for_interrupt(w, th);
}

void count_waker_call(void* arg, st_interrupt_cell* c) {
  auto& calls = *static_cast<std::vector<std::pair<st_interrupt_cell*, const st_waker*>>*>(arg);
  lock_cell(c);
  if (c->waker != nullptr && c->waker->on_signal) {
    c->waker_calls++;
    calls.emplace_back(c, c->waker);
  }
  unlock_cell(c);
}

}  // namespace

// ---- cells ---------------------------------------------------------------

int st_interrupt_cell_init(st_interrupt_cell* c)
    KEST_NO_LOCK_ANALYSIS("set-up: the cell is nobody else's yet") {
  const int rc = st_mutex_cond_init(&c->lock, &c->calls_done);
  if (rc != 0) return rc;
  for (value& v : c->queue) v = kest_unit;
  c->head = 0;
  c->count = 0;
  c->ended = false;
  c->domain_id = 0;
  c->waker = nullptr;
  c->waker_calls = 0;
  new (&c->pending) std::atomic<int>(0);
  new (&c->deferred) std::atomic<int>(0);
  return 0;
}

void st_interrupt_cell_destroy(st_interrupt_cell* c) { st_mutex_cond_destroy(&c->lock, &c->calls_done); }

void st_interrupt_cell_reinit(st_interrupt_cell* c)
    KEST_NO_LOCK_ANALYSIS("fork child: one thread exists, and the lock is the one being re-made") {
  // The copies are not destroyed (they may count waiters of the parent).
  // Default objects are made without allocating: these cannot fail.
  pthread_mutex_init(&c->lock, nullptr);
  pthread_cond_init(&c->calls_done, nullptr);
  // The forking thread holds its runtime, so it waits in nothing.
  c->waker = nullptr;
  c->waker_calls = 0;
}

void interrupts_attach(st_interrupt_cell* c, int32_t domain_id) {
  lock_cell(c);
  c->domain_id = domain_id;
  unlock_cell(c);
}

void interrupts_detach(st_interrupt_cell* c) {
  lock_cell(c);
  c->ended = true;
  drop_queue_locked(c);
  unlock_cell(c);
}

void interrupts_drop_in_fork_child(st_interrupt_cell* c)
    KEST_NO_LOCK_ANALYSIS("fork child: one thread exists, and the lock's copy may be held by a thread of the parent") {
  c->ended = true;
  drop_queue_locked(c);
}

void interrupts_run_pending(void) {
  if (kest_bt_is_self() != 0) return;
  kest_thread_t th = caller_record();
  if (th == nullptr || th->interrupts == nullptr || !interrupts_deliverable(th->interrupts)) return;
  raise_first(th);
}

void interrupts_wake_for_signals(void) {
  std::vector<std::pair<st_interrupt_cell*, const st_waker*>> calls;
  st_events_visit_cells(count_waker_call, &calls);
  for (auto& [c, w] : calls) {
    w->wake(w->arg);
    end_waker_call(c);
  }
}

namespace {
// The waker of the calling thread's kest_blocking_call: one call at a time
// per thread (the call runs outside the runtime, where another cannot
// begin).
thread_local st_waker blocking_call_waker;
}  // namespace

int interrupts_blocking_call_begin(void (*unblock)(void*), void* arg, unsigned flags) {
  kest_thread_t th = caller_record();
  if (th == nullptr || th->interrupts == nullptr) return 0;
  st_interrupt_cell* c = th->interrupts;
  const bool on_interrupt = c->deferred.load(std::memory_order_relaxed) == 0;
  // A signal cuts the call short only in a thread that would run its handler.
  blocking_call_waker = st_waker{unblock, arg, on_interrupt,
                                 (flags & KEST_BLOCKING_CALL_ON_SIGNAL) != 0 && kest_runs_signal_handlers() != 0};
  register_waker(c, &blocking_call_waker);
  // After the registration: an interrupt queued before it (under the cell's
  // lock), or a signal recorded before it (whose watcher walked the cells
  // while this one had no waker), called no waker, and is seen here; one
  // that comes later calls the waker. The signal test reads what the C
  // handler stored before it woke the watcher.
  if (on_interrupt && c->pending.load(std::memory_order_relaxed) != 0) return 1;
  return blocking_call_waker.on_signal && kest_check_pending_signals() ? 1 : 0;
}

void interrupts_blocking_call_end(void) {
  kest_thread_t th = caller_record();
  if (th == nullptr || th->interrupts == nullptr) return;
  unregister_waker(th->interrupts);
}

void interrupts_get_counts(kest_thread_interrupt_counts* out) {
  out->queued = count_queued.load(std::memory_order_relaxed);
  out->delivered = count_delivered.load(std::memory_order_relaxed);
  out->dropped_ended = count_dropped_ended.load(std::memory_order_relaxed);
  out->dropped_full = count_dropped_full.load(std::memory_order_relaxed);
  out->dropped_exit = count_dropped_exit.load(std::memory_order_relaxed);
}

void interrupts_scan_roots(st_interrupt_cell* c, scanning_action action, void* fdata) {
  lock_cell(c);
  for (int i = 0; i < c->count; i++) {
    value& v = c->queue[(c->head + i) % KEST_THREAD_INTERRUPT_QUEUE_BOUND];
    action(fdata, v, &v);
  }
  unlock_cell(c);
}

// ---- exported --------------------------------------------------------------

int kest_thread_interrupt(value th, value exn) {
  check_primitive_caller("Thread.interrupt");
  st_event e = descriptor_event(th);
  if (e == nullptr) return EINVAL;
  st_interrupt_cell* c = &e->interrupts;
  lock_cell(c);
  if (c->ended) {
    unlock_cell(c);
    count_dropped_ended.fetch_add(1, std::memory_order_relaxed);
    return ESRCH;
  }
  if (c->count == KEST_THREAD_INTERRUPT_QUEUE_BOUND) {
    unlock_cell(c);
    count_dropped_full.fetch_add(1, std::memory_order_relaxed);
    return EAGAIN;
  }
  c->queue[(c->head + c->count) % KEST_THREAD_INTERRUPT_QUEUE_BOUND] = exn;
  c->count++;
  c->pending.store(1, std::memory_order_relaxed);
  const st_waker* w = c->waker != nullptr && c->waker->on_interrupt ? c->waker : nullptr;
  if (w != nullptr) c->waker_calls++;
  const int32_t domain_id = c->domain_id;
  unlock_cell(c);
  count_queued.fetch_add(1, std::memory_order_relaxed);
  kest_request_actions(domain_id);
  if (w != nullptr) {
    w->wake(w->arg);
    end_waker_call(c);
  }
  return 0;
}

void kest_thread_defer_interrupts_begin(void) {
  check_primitive_caller("kest_thread_defer_interrupts_begin");
  std::atomic<int>& d = caller_record()->interrupts->deferred;
  d.store(d.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void kest_thread_defer_interrupts_end(void) {
  check_primitive_caller("kest_thread_defer_interrupts_end");
  st_interrupt_cell* c = caller_record()->interrupts;
  const int d = c->deferred.load(std::memory_order_relaxed);
  if (d == 0) kest_fatal_error("kest_thread_defer_interrupts_end: no defer scope is open in this thread");
  c->deferred.store(d - 1, std::memory_order_relaxed);
  if (d == 1 && c->pending.load(std::memory_order_relaxed) != 0) kest_set_action_pending(kest_state);
}

int kest_thread_interrupts_deferred(void) {
  check_primitive_caller("kest_thread_interrupts_deferred");
  return caller_record()->interrupts->deferred.load(std::memory_order_relaxed);
}

void kest_thread_get_interrupt_counts(kest_thread_interrupt_counts* out) {
  if (out != nullptr) interrupts_get_counts(out);
}

namespace {
// The loop of kest_thread_wait: it gives the runtime up and takes it back as
// a blocking section does, holding it again whenever it returns or raises.
int wait_holding_runtime(const kest_thread_wait_request* w, const struct timespec* deadline)
    KEST_REQUIRES(caller_master_lock, kest_domain_lock) {
  kest_thread_t th = caller_record();
  st_interrupt_cell* c = th->interrupts;
  const bool interruptible = (w->flags & KEST_THREAD_WAIT_UNINTERRUPTIBLE) == 0;
  for (;;) {
    if (interruptible && stop_if_asked(w, th)) return 1;
    // Fixed for the wait: the thread cannot open or close a scope meanwhile.
    const bool on_interrupt = interruptible && c->deferred.load(std::memory_order_relaxed) == 0;
    // Signals end the wait only of a thread that runs their handlers.
    const st_waker waker{wake_guarded, const_cast<kest_thread_wait_request*>(w), on_interrupt,
                         interruptible && kest_runs_signal_handlers() != 0};
    if (interruptible) register_waker(c, &waker);
    // What is pending was run just above; an uninterruptible wait leaves it
    // for the next safepoint (a collection goes on through the bt thread).
    // The label goes each time the runtime is taken back: it is set anew.
    kest_thread_set_wait_label(w->label);
    enter_blocking_section_no_pending();
    int error = 0;
    const wait_end end = wait_outside(w, deadline, c, interruptible, on_interrupt, &error);
    if (interruptible) unregister_waker(c);
    leave_blocking_section();
    if (end == wait_end::ready) return 1;
    if (end == wait_end::timed_out) return 0;
    if (end == wait_end::failed) return -error;
  }
}
}  // namespace

int kest_thread_wait(const kest_thread_wait_request* w, const struct timespec* deadline) {
  check_primitive_caller("kest_thread_wait");
  return wait_holding_runtime(w, deadline);
}
