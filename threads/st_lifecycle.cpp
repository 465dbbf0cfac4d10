// The road of a language thread: creation, the start routine in the new
// system thread, and the exit sequence that gives everything back.
#include "st_stubs.h"

#include <signal.h>

#include "kest/thread_cancellation.h"
#include "st_thread_events.h"

value kest_thread_new(value clos) {
  check_primitive_caller("Thread.create");
  // Checked before anything starts: the new thread would call it.
  if (!kest_is_block(clos) || kest_tag_of(clos) != KEST_TAG_CLOSURE) kest_invalid_argument("Thread.create: not a closure");
  kest_local_roots roots(clos);
  if (kest_debugger_in_use != 0) kest_fatal_error("vorndebug does not support multithreaded programs");
  st_retcode err = create_tick_thread();
  kest_check_error(err, "Thread.create");
  kest_thread_t th = thread_alloc_and_add();
  if (th == nullptr) kest_raise_out_of_memory();
  // A record with no system thread must not stay in the ring: a domain stop
  // would wait for it forever. It is not active, so this only unlinks it.
  undo_unless_done unlink_record([th]() KEST_NO_LOCK_ANALYSIS("runs as this function is left, which holds "
                                                               "the master lock throughout") {
    kest_thread_remove_and_free(th);
  });
  thread_set_descriptor(th, kest_thread_new_descriptor(clos));
  // Before the thread exists: it may end before this thread runs again.
  count_in_a_thread();
  // Until it waits for the master lock, a yield waits for it.
  st_masterlock_expect_starter(&caller_entry().thread_lock);
  err = st_thread_create(nullptr, kest_thread_start, th);
  if (err != 0) {
    st_masterlock_starter_failed(&caller_entry().thread_lock);
    count_out_a_thread();
  }
  kest_check_error(err, "Thread.create");
  unlink_record.done();
  // The new thread waits for the master lock this thread holds, so th is
  // still alive here.
  return th->descr;
}

namespace {
bool has_signal_stack() {
  stack_t current;
  return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}
}  // namespace

void thread_init_current(kest_thread_t th) {
  check_holds_master_lock("thread_init_current");
  set_caller_record(th);
  restore_runtime_state(th);
  // A thread that has an alternate signal stack already (a native thread's
  // own, or a sanitizer's) keeps it: the library frees only a stack it made,
  // and replacing another would leave the thread without the one it had.
  th->signal_stack = has_signal_stack() ? nullptr : kest_init_signal_stack();
}

namespace {
// Runs the exit sequence however the closure's call is left: by returning, or
// by the forced unwind of pthread_exit or of cancellation, which no handler
// stops. That unwind goes on afterwards, so the system thread still ends. A
// thread cancelled in a blocking call of its own unwinds without the master
// lock (unless a scoped blocking section took it back on the way): it takes the
// master lock back first.
struct exit_sequence_at_scope_end {
  exit_sequence_at_scope_end() = default;
  exit_sequence_at_scope_end(const exit_sequence_at_scope_end&) = delete;
  exit_sequence_at_scope_end& operator=(const exit_sequence_at_scope_end&) = delete;
  ~exit_sequence_at_scope_end() KEST_RELEASE(caller_master_lock, kest_domain_lock)
      KEST_NO_LOCK_ANALYSIS("a cancelled thread may come here outside the runtime, and takes it back first") {
    if (!kest_domain_lock_is_mine()) kest_leave_blocking_section();
    // Nothing is raised from here on: what is still queued is dropped.
    interrupts_detach(caller_record()->interrupts);
    thread_leave_for_good();
  }
};
}  // namespace

void* kest_thread_start(void* v) {
  kest_thread_t th = (kest_thread_t)v;
  const int dom = th->domain_id;
  kest_init_domain_self(dom);
  // The creator set the record up before this thread began.
  th->state->native_id.store(thread_os_id(), std::memory_order_relaxed);
  const bool reporting = thread_events_on();
  if (reporting) report_change(th->timeline, dom, ST_BEGINS, thread_event_clock());
  thread_lock_acquire_first(dom);
  if (reporting) report_change(th->timeline, dom, ST_RUNS, thread_event_clock());
  publish_change(th, ST_RUNS);
  thread_init_current(th);
  ask_for_interrupts(th);  // interrupts queued before the thread ran
  value descr = entry_of(dom).active_thread->descr;
  value clos = kest_field(descr, KEST_DESCR_CLOSURE);
  // The descriptor must not keep the closure (and all it reaches) alive for
  // as long as language code holds the descriptor.
  kest_modify(&kest_field(descr, KEST_DESCR_CLOSURE), kest_unit);
  // Runs however the call below is left, pthread_exit and cancellation
  // included.
  exit_sequence_at_scope_end exit_sequence;
  // A normal result and an exception both end the thread; the thread module
  // reports uncaught exceptions inside the closure. Which of the two it was
  // stays readable in the thread's published state.
  th->state->raised = kest_is_exception_result(kest_callback_exn(clos, kest_unit));
  return nullptr;
}

// The tail of every way out of the runtime for good (a thread's exit, an
// unregistration, a registration refused after its record was made): the
// record takes over the stack, buffers and buckets the thread last used (so
// freeing it frees them), the signal stack the library made goes, and the
// record is unlinked and freed and the key cleared. The master lock stays
// with the caller.
void drop_caller_record(kest_thread_t th) {
  check_holds_master_lock("drop_caller_record");
  save_runtime_state();
  kest_free_signal_stack(th->signal_stack);
  kest_thread_remove_and_free(th);
  set_caller_record(nullptr);
}

namespace {
// The layer above's per-thread clean-up (kest_thread_set_end_hook). Acquire
// and release: a hook set by one thread is whole when another calls it.
std::atomic<kest_thread_end_fn> thread_end_hook{nullptr};
}  // namespace

kest_thread_end_fn kest_thread_set_end_hook(kest_thread_end_fn hook) {
  return thread_end_hook.exchange(hook, std::memory_order_acq_rel);
}

void run_thread_end_hook(void) {
  check_holds_master_lock("run_thread_end_hook");
  if (kest_thread_end_fn hook = thread_end_hook.load(std::memory_order_acquire)) hook();
}

void thread_detach_from_runtime(void) {
  check_holds_master_lock("thread_detach_from_runtime");
  // While the thread is still itself to the layer above, before its joiners
  // can wake.
  run_thread_end_hook();
  kest_thread_t th = caller_record();
  // Before the status is triggered: a joiner that wakes reads the thread
  // as ended.
  publish_change(th, ST_ENDS);
  interrupts_detach(th->interrupts);
  // Joiners wake now. One of this domain takes the runtime back only once
  // this thread gives the master lock up, below; one of another domain runs
  // on at once, while this thread still holds its own runtime (it reads the
  // status, never this record).
  kest_threadstatus_terminate(kest_field(th->descr, KEST_DESCR_STATUS));
  const int32_t dom = th->domain_id;
  st_thread_timeline timeline = th->timeline;
  drop_caller_record(th);
  release_with_change(timeline, dom, ST_ENDS);
}

void thread_leave_for_good(void) {
  check_holds_master_lock("thread_leave_for_good");
  const bool last = count_out_a_thread();
  const bool ends_now = last && only_domain_0_runs();
  if (ends_now) kest_flush_all_channels();  // while this thread still holds the master lock
  thread_detach_from_runtime();
  if (ends_now) exit(0);
  if (last) await_the_end();
}
