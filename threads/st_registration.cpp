// Native system threads that register with domain 0, take turns in its
// runtime like its language threads, and unregister (or simply end).
#include "st_stubs.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "st_thread_events.h"

// Watches a registered native thread until it ends (registered_thread_ends).
st_tlskey registered_exit_key;

namespace {
// Run by kest_protect, in the registering thread, which holds the master lock.
value make_registered_descriptor(void* number) KEST_REQUIRES(caller_master_lock, kest_domain_lock) {
  return kest_thread_new_numbered_descriptor(kest_unit, *(uintptr_t*)number);
}

// A registration that holds domain 0's master lock but made no thread of it:
// ends the events its attempt began (it took the runtime at `resumed_at`)
// and gives the master lock back.
int refuse_registration(st_thread_timeline& timeline, bool reporting, uint64_t resumed_at)
    KEST_RELEASE(caller_master_lock, kest_domain_lock) {
  if (reporting) report_change(timeline, 0, ST_RUNS, resumed_at);
  release_with_change(timeline, 0, ST_ENDS);
  return 0;
}
}  // namespace

namespace {
// Armed while the calling native thread is registered. The signal stack the
// library made for a thread that ends without unregistering is given up and
// freed here, before the thread's own exit handling (a sanitizer's, which
// unmaps whatever stack it finds) meets memory it did not make; its exit
// sequence runs later, in registered_thread_ends. (A thread-local's
// destructor also runs in a thread that ends the process with exit, where
// leaving the runtime is not this library's to do.)
struct registration_watch {
  kest_thread_t th = nullptr;
  ~registration_watch() {
    if (th == nullptr) return;
    kest_free_signal_stack(th->signal_stack);
    th->signal_stack = nullptr;
  }
};
thread_local registration_watch registered_thread;

// registered_exit_key's value in a native thread that registered and then
// unregistered: it is no record, but its end may still be the process's last.
char unregistered_mark;

// registered_exit_key's value in domain 0's first thread.
char first_thread_mark;

// Domain 0's first thread ending while the program goes on: by pthread_exit
// (a C main's way to let its threads finish; a return from main ends the
// process first), or as a thread the program started the runtime in. Its
// record stays, parked, as the domain's own, and it gives the runtime up, or
// the other threads would wait for it for ever. It ends as any thread does
// for the layer above (its end hook, holding the runtime), for interrupts
// (none is queued to it any more) and for its joiners, whose join returns: a
// joiner left waiting would wait for ever, and keep the process alive. When
// it is the main thread it also counts out, so that the end of the library's
// last thread is the process's: the runtime's own threads, which never end
// and block every signal, would otherwise keep the process alive for ever.
void first_thread_ends() KEST_NO_LOCK_ANALYSIS("takes the runtime if it is outside, then gives it up for good") {
  kest_thread_t th = caller_record();
  if (!kest_domain_lock_is_mine()) leave_blocking_section();
  run_thread_end_hook();
  if (th->interrupts != nullptr) interrupts_detach(th->interrupts);
  // Read holding the runtime. The status stays alive: the record stays in
  // the ring, and its descriptor with it.
  const st_event status = threadstatus_event(kest_field(th->descr, KEST_DESCR_STATUS));
  enter_blocking_section_no_pending();
  // After the release, which publishes the thread blocked.
  publish_change(th, ST_ENDS);
  threadstatus_trigger(status);
  if (syscall(SYS_gettid) != getpid()) return;
  if (count_out_a_thread()) await_the_end();
}
}  // namespace

void watch_first_thread_end(void) { st_tls_set(registered_exit_key, &first_thread_mark); }

// Runs in a registered native thread as it ends (its key destructor), never
// when the process exits. A thread that ends without unregistering leaves as
// any language thread does: its status is triggered (its joiners wake), its
// record leaves the ring (the collector stops scanning it), EXITED is
// reported. One that unregistered was counted out then; if no thread of the
// library is left, its end is a fork child's last: the child ends. Domain
// 0's first thread is watched too (first_thread_ends).
void registered_thread_ends(void* watched) KEST_NO_LOCK_ANALYSIS("takes its domain's master lock back, then leaves for good") {
  if (watched == &unregistered_mark) return await_the_end();
  if (watched == &first_thread_mark) return first_thread_ends();
  if (!kest_domain_lock_is_mine()) leave_blocking_section();
  thread_leave_for_good();
}

int kest_c_thread_register(void) {
  if (!threads_initialized.load(std::memory_order_seq_cst)) return 0;
  if (st_tls_get(kest_thread_key) != nullptr) return 0;
  kest_init_domain_self(0);
  st_masterlock* m = &entry_of(0).thread_lock;
  // The number is taken before the first wait, so that every event of the
  // thread carries it; a refused registration uses it up.
  st_thread_timeline timeline{thread_next_id.fetch_add(1, std::memory_order_seq_cst), nullptr, 0, 0, 0};
  const bool reporting = thread_events_on();
  if (reporting) report_change(timeline, 0, ST_BEGINS, thread_event_clock());
  st_masterlock_acquire(m);
  // RESUMED is reported once the thread's statistics cell exists (or the
  // registration is refused), with the time the master lock was taken.
  const uint64_t resumed_at = reporting ? thread_event_clock() : 0;
  st_retcode err = create_tick_thread();
  kest_thread_t th;
  if (err == 0 && (th = thread_alloc_and_add()) != nullptr) {
    thread_init_current(th);
    // A registering thread has no handler of its own: a raise must be caught
    // here.
    value descr = kest_protect(make_registered_descriptor, &timeline.number);
    if (kest_is_exception_result(descr)) {
      // The failed raise may have made a backtrace buffer (or register
      // buckets) in the state this thread installed: the exit's tail frees
      // them with the record.
      drop_caller_record(th);
      return refuse_registration(timeline, reporting, resumed_at);
    }
    th->timeline = timeline;
    thread_set_descriptor(th, descr);
    th->state->native_id.store(thread_os_id(), std::memory_order_relaxed);
    publish_change(th, ST_RUNS);
    // Installed before it had a number and an id: the watchdog learns them now.
    publish_holder(entry_of(0), th);
    registered_thread.th = th;
    count_in_a_thread();
    st_tls_set(registered_exit_key, th);
    if (reporting) report_change(th->timeline, 0, ST_RUNS, resumed_at);
    enter_blocking_section_no_pending();
    return 1;
  }
  return refuse_registration(timeline, reporting, resumed_at);
}

int kest_c_thread_unregister(void) {
  // Before initialization the key does not exist: reading it would return
  // whatever another key of the process holds.
  if (!threads_initialized.load(std::memory_order_seq_cst)) return 0;
  kest_thread_t th = caller_record();
  if (th == nullptr) return 0;
  // Taking the master lock back would wait for the caller itself.
  if (kest_domain_lock_is_mine())
    kest_fatal_error("kest_c_thread_unregister: the calling thread holds its domain's runtime "
                     "(unregister only from outside the runtime)");
  // Only a thread that registered leaves this way. A language thread or a
  // domain's first thread leaves the runtime by ending: its exit, or its
  // domain's stop, frees its record, and would free it a second time (a
  // joiner of its descriptor would read freed memory meanwhile).
  if (registered_thread.th != th) return 0;
  registered_thread.th = nullptr;
  st_tls_set(registered_exit_key, &unregistered_mark);
  leave_blocking_section();
  // The thread goes on outside the library: it is not the process's end,
  // even if it was the last (its own end is, registered_thread_ends).
  count_out_a_thread();
  thread_detach_from_runtime();
  return 1;
}
