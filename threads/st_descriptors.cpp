// Descriptors, termination statuses, join and the thread number: how
// language code sees a thread, and waits for its end.
#include "st_stubs.h"

#include <pthread.h>
#include <stdio.h>

#include "kest/heap.h"

void kest_threadstatus_finalize(value wrapper) { st_event_destroy(threadstatus_event(wrapper)); }

int kest_threadstatus_compare(value wrapper1, value wrapper2) {
  uintptr_t e1 = (uintptr_t)threadstatus_event(wrapper1);
  uintptr_t e2 = (uintptr_t)threadstatus_event(wrapper2);
  if (e1 == e2) return 0;
  return e1 < e2 ? -1 : 1;
}

const kest_custom_operations kest_threadstatus_ops = {
    "_threadstatus",
    kest_threadstatus_finalize,
    kest_threadstatus_compare,
    nullptr,  // hash: host default
    nullptr,  // serialize: host default
    nullptr,  // deserialize
    nullptr,  // compare_ext
    nullptr,  // fixed_length
};

value kest_threadstatus_new(void) {
  check_holds_master_lock("kest_threadstatus_new");
  st_event e;
  st_retcode rc = st_event_create(&e);
  kest_check_error(rc, "Thread.create");
  // No block owns the st_event yet, so no finalizer would ever free it.
  undo_unless_done destroy_event([e] { st_event_destroy(e); });
  value wrapper = kest_alloc_custom(&kest_threadstatus_ops, sizeof(st_event), 0, 1);
  destroy_event.done();
  threadstatus_event(wrapper) = e;
  return wrapper;
}

void kest_threadstatus_terminate(value wrapper) { threadstatus_trigger(threadstatus_event(wrapper)); }

void threadstatus_trigger(st_event e) {
  // A status that cannot be triggered leaves every joiner waiting for ever,
  // with nobody else to wake them: the process ends instead, saying why.
  st_retcode rc = st_event_trigger(e);
  if (rc != 0) {
    char buffer[256];
    kest_fatal_error("kest_threadstatus_terminate: cannot signal the thread's termination: %s",
                     kest_strerror(rc, buffer, sizeof buffer));
  }
}

st_retcode kest_threadstatus_wait(value wrapper) {
  check_holds_master_lock("kest_threadstatus_wait");
  // The root keeps the status, and so its st_event, alive while this thread
  // waits without the master lock and collections run without it.
  kest_local_roots roots(wrapper);
  st_event e = threadstatus_event(wrapper);
  kest_thread_set_wait_label("Thread.join");
  enter_blocking_section();
  st_retcode rc = st_event_wait(e);
  leave_blocking_section();
  return rc;
}

value kest_thread_new_descriptor(value clos) {
  check_holds_master_lock("kest_thread_new_descriptor");
  value status = kest_unit;
  kest_local_roots roots(clos, status);
  // The status first: a failure here consumes no thread number.
  status = kest_threadstatus_new();
  uintptr_t n = thread_next_id.fetch_add(1, std::memory_order_seq_cst);
  return kest_alloc_3(0, kest_value_of_int((intptr_t)n), clos, status);
}

value kest_thread_new_numbered_descriptor(value clos, uintptr_t number) {
  check_holds_master_lock("kest_thread_new_numbered_descriptor");
  value status = kest_unit;
  kest_local_roots roots(clos, status);
  status = kest_threadstatus_new();
  return kest_alloc_3(0, kest_value_of_int((intptr_t)number), clos, status);
}

void thread_set_descriptor(kest_thread_t th, value descr) {
  th->descr = descr;
  th->state = &threadstatus_event(kest_field(descr, KEST_DESCR_STATUS))->state;
  th->timeline.number = (uintptr_t)kest_int_of_value(kest_field(descr, KEST_DESCR_ID));
  st_event e = threadstatus_event(kest_field(descr, KEST_DESCR_STATUS));
  th->timeline.stats = &e->stats;
  th->interrupts = &e->interrupts;
  interrupts_attach(th->interrupts, th->domain_id);
}

namespace {
// The join graph: an edge from each thread waiting in an untimed join to the
// status of the thread it joins (its state cell's `joining`). A thread waits
// in at most one join at a time (one that a signal handler makes inside a
// join stands for the outer one until it ends), so each thread has at most
// one edge out and the graph is a set of chains, as long as no join closes a
// cycle; a join that would is refused before it waits. Only joins that can
// wait for ever take part: a timed join ends by itself, so it has no edge and
// is never refused.
// - An edge goes when its join ends: by the join's abandon(), under the
//   joined status's lock, before an interrupt or a handler's exception is
//   raised (so a walker never finds the edge of a join whose interrupt was
//   taken), and otherwise once the wait has returned.
// - The lock guards every `joining` and is a leaf: held only to walk a chain
//   and set or clear an edge, never across a wait; taken under a status's
//   lock by abandon(), and under no other lock. A status on a chain stays
//   alive while the lock is held: each edge's thread roots the status it
//   joins until it has cleared the edge.
pthread_mutex_t join_graph_lock = PTHREAD_MUTEX_INITIALIZER;

// Whether `joiner` waits, through the chain of joins from `target` on, for
// itself. An edge whose thread has an interrupt to raise is a join that is
// ending (its wait tests `pending` before each sleep), so the chain stops
// there: a thread that interrupts a thread joining it and then joins it waits
// only for that end. Such a thread's `deferred` does not change while it sets,
// waits in or clears its join, so the relaxed read is the one its wait made.
// Under join_graph_lock.
bool closes_a_cycle(const st_event_struct* joiner, st_event_struct* target) {
  for (st_event_struct* e = target; e != nullptr; e = e->state.joining) {
    if (e == joiner) return true;
    if (interrupts_deliverable(&e->interrupts)) return false;
  }
  return false;
}

// The caller's edge for the length of one join. None for a null `self` (the
// stopping domain's first thread, whose joins' cycles are broken by the
// threads that join it giving up, and a timed join) and when the join would
// close a cycle (`refused`).
struct join_edge {
  st_event_struct* joiner = nullptr;
  st_event_struct* outer = nullptr;  // the edge of the join this one is made inside, if any
  bool refused = false;
  join_edge(st_event_struct* self, st_event_struct* target) {
    if (self == nullptr) return;
    pthread_mutex_lock(&join_graph_lock);
    const bool cycle = closes_a_cycle(self, target);
    if (!cycle) {
      outer = self->state.joining;
      self->state.joining = target;
    }
    pthread_mutex_unlock(&join_graph_lock);
    if (cycle) refused = true;
    else joiner = self;
  }
  // Once: by abandon() or at the end of the join, whichever comes first.
  void clear() {
    if (joiner == nullptr) return;
    pthread_mutex_lock(&join_graph_lock);
    joiner->state.joining = outer;
    pthread_mutex_unlock(&join_graph_lock);
    joiner = nullptr;
  }
  ~join_edge() { clear(); }
  join_edge(const join_edge&) = delete;
  join_edge& operator=(const join_edge&) = delete;
};

// The numbers are read by the caller: this cold path calls no inline
// accessor of the host, which a compiler could emit here as an exported
// C++ symbol of the library.
[[noreturn]] void refuse_cycle(intptr_t joined, intptr_t joiner) {
  char msg[192];
  snprintf(msg, sizeof msg,
           "Thread.join: thread %ld waits, through joins, for this thread (%ld) to end: joining it would wait "
           "for ever",
           (long)joined, (long)joiner);
  kest_failwith(msg);
}

struct join_wait {
  st_event event;
  const std::atomic<bool>* give_up;
  bool gave_up;
  join_edge* edge;
};

// The join ends unready (a timeout, an interrupt, a handler's exception):
// its edge goes before anything is raised. Nothing to undo but that.
int join_abandon(void* arg) {
  static_cast<join_wait*>(arg)->edge->clear();
  return 0;
}

int join_ready(void* arg) KEST_NO_LOCK_ANALYSIS("runs under the status's lock, taken by kest_thread_wait") {
  auto* j = static_cast<join_wait*>(arg);
  if (j->event->status) return 1;
  // Acquire, under the event's lock: the stop hook sets the flag, then takes
  // that lock to wake the waiters, so a waiter that read it clear is woken.
  if (j->give_up != nullptr && j->give_up->load(std::memory_order_acquire)) j->gave_up = true;
  return j->gave_up ? 1 : 0;
}
}  // namespace

value kest_thread_join(value th) {
  kest_thread_join_until(th, nullptr);
  return kest_unit;
}

int kest_thread_join_until(value th, const struct timespec* deadline) {
  check_primitive_caller("Thread.join");
  if (descriptor_event(th) == nullptr) refuse_non_descriptor("Thread.join");
  kest_thread_table& entry = caller_entry();
  value status = kest_field(th, KEST_DESCR_STATUS);
  kest_thread_t self = entry.active_thread;
  // Only the caller's own exit would trigger its status: it would wait forever.
  if (self != nullptr && kest_field(self->descr, KEST_DESCR_STATUS) == status)
    kest_failwith("Thread.join: a thread cannot join itself");
  // A thread of the domain joining the domain's first thread gives up once
  // the domain stops: the stop hook waits for this thread to end before it
  // triggers that status, so waiting on would never end. Threads of other
  // domains wait as usual.
  kest_thread_t first = entry.first_thread;
  const std::atomic<bool>* give_up =
      first != nullptr && kest_field(first->descr, KEST_DESCR_STATUS) == status ? &entry.stopping : nullptr;
  // The root keeps the status, and so its st_event, alive while this thread
  // waits outside the runtime and collections run without it.
  kest_local_roots roots(status);
  join_wait j{threadstatus_event(status), give_up, false, nullptr};
  // The stopping domain's first thread joins its domain's threads: those
  // that join it give up instead (above), so its joins close no cycle.
  const bool stopper = self != nullptr && self == first && entry.stopping.load(std::memory_order_acquire);
  st_event_struct* own = self != nullptr && !stopper ? threadstatus_event(kest_field(self->descr, KEST_DESCR_STATUS))
                                                     : nullptr;
  join_edge edge(deadline == nullptr ? own : nullptr, j.event);
  if (edge.refused)
    refuse_cycle(kest_int_of_value(kest_field(th, KEST_DESCR_ID)), kest_int_of_value(kest_field(self->descr, KEST_DESCR_ID)));
  j.edge = &edge;
  const kest_thread_wait_request request{&j.event->lock, &j.event->triggered, join_ready, join_abandon, &j, 0,
                                         "Thread.join"};
  const int ended = kest_thread_wait(&request, deadline);
  if (j.gave_up)
    kest_failwith("Thread.join: the domain is stopping, and its first thread waits for this thread to end first");
  if (ended < 0) kest_check_error(-ended, "Thread.join");
  return ended;
}

value kest_thread_id(value th) {
  if (descriptor_event(th) == nullptr) refuse_non_descriptor("Thread.id");
  return kest_field(th, KEST_DESCR_ID);
}

void join_graph_after_fork(void) {
  // Not destroyed: a copy of a mutex is re-made, never destroyed.
  pthread_mutex_init(&join_graph_lock, nullptr);
}

st_event descriptor_event(value v) {
  if (!kest_is_block(v) || kest_tag_of(v) != 0 || kest_wosize_of(v) != 3) return nullptr;
  value status = kest_field(v, KEST_DESCR_STATUS);
  if (!kest_is_block(status) || kest_tag_of(status) != KEST_TAG_CUSTOM ||
      kest_custom_ops_of(status) != &kest_threadstatus_ops)
    return nullptr;
  return threadstatus_event(status);
}

void refuse_non_descriptor(const char* operation) {
  char message[128];
  snprintf(message, sizeof message, "%s: not a thread descriptor", operation);
  kest_invalid_argument(message);
}

int kest_thread_is_descriptor(value v) { return descriptor_event(v) != nullptr ? 1 : 0; }
