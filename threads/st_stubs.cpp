// The thread library over the POSIX layer: the thread table and records,
// initialization, descriptors, state switching, the hooks installed into the
// host, the tick thread and the exported primitives.
//
// Invariants, per domain D with entry E = thread_table[D]:
// - E.active_thread, the ring through next/prev and E.tick_thread_running /
//   E.tick_thread_id change only in a thread that holds D's master lock (and
//   with it D's domain lock), or during D's set-up, or in a fork child where
//   one thread exists. The collector reads D's ring (through the root-scanning
//   hook, from whichever thread leads the collection) only while D takes part
//   in it: D's domain lock is then held by D's participant (its master
//   lock's holder, or its bt thread while nobody holds the master lock), and
//   whoever holds D's master lock also holds that domain lock, so the ring
//   stands still during the scan.
// - The state installed in D's domain state record is E.active_thread's; every
//   other record of the ring holds its own parked state.
// - A record's kest_thread_key value is set in its own system thread only.
#include "st_stubs.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <new>

#include "kest/thread_cancellation.h"
#include "st_interrupts.h"
#include "st_posix.h"
#include "st_thread_events.h"
#include "st_trace.h"
#include "st_holder_backtrace.h"
#include "st_watchdog.h"

st_tlskey kest_thread_key;
// Watches a registered native thread until it ends (registered_thread_ends).
st_tlskey registered_exit_key;
__thread kest_thread_t kest_thread_current_record = nullptr;

kest_thread_table* thread_table = nullptr;
// Written last by initialization (seq_cst): a foreign thread that reads it
// true sees the table, the key and domain 0's entry complete.
std::atomic<bool> threads_initialized{false};
// Shared by all domains; numbers are taken by seq_cst fetch-and-add.
std::atomic<uintptr_t> thread_next_id{0};
// Written once by initialization, before the library's hook can be called.
kest_scan_roots_hook_fn prev_scan_roots_hook = nullptr;

namespace {

// The library's threads alive in the process: every record whose system
// thread runs (domains' first threads, language threads, registered native
// threads). A thread is counted in before it can end, and out as it leaves
// for good (seq_cst RMWs). Outside a fork child, domain 0's first thread
// keeps it above 0 for the process's whole life; in a fork child it starts
// at 1 (the forking thread), and once it is 0 with no domain but domain 0
// running, the child ends, as any process whose threads have all ended:
// exit status 0, channels flushed. Without that the child would live on in
// the host's service threads.
//
// A domain counts for the runtime (kest_num_domains_running) from its spawn,
// but its first thread counts in here only once it runs its set-up, and a
// stopped domain leaves the runtime's count only after its stop: the count
// at 0 with another domain running means one is starting or ending, and
// the end waits for it (await_the_end).
std::atomic<int> live_threads{0};

void count_in_a_thread() { live_threads.fetch_add(1, std::memory_order_seq_cst); }
// True for the thread that took the count to 0.
bool count_out_a_thread() { return live_threads.fetch_sub(1, std::memory_order_seq_cst) == 1; }
bool only_domain_0_runs() { return kest_num_domains_running.load(std::memory_order_seq_cst) == 1; }

// Outside the runtime, with the count at 0: returns once a thread counts in
// (a domain that was starting runs; the end is someone else's), or ends the
// process once only domain 0 runs (a domain that was ending is gone).
void await_the_end() {
  // The sleep is a cancellation point, and the callers are a thread's last
  // steps (an exit sequence, a key destructor), where an unwind must not
  // begin.
  kest_thread_cancellation_off no_cancellation;
  for (;;) {
    if (live_threads.load(std::memory_order_seq_cst) != 0) return;
    if (only_domain_0_runs()) {
      kest_flush_all_channels();
      exit(0);
    }
    usleep(1000);
  }
}
void* await_the_end_in_a_thread(void*) {
  await_the_end();
  return nullptr;
}

// registered_exit_key's at-thread-end function (below).
void registered_thread_ends(void* watched);

kest_thread_table& entry_of(int dom_id) { return thread_table[dom_id]; }
kest_thread_table& caller_entry() { return entry_of(kest_state->id); }

st_event& threadstatus_event(value wrapper) { return *(st_event*)kest_custom_data(wrapper); }

// Undoes what a function made so far when it is left before done(): by a
// raise, or the forced unwind of pthread_exit or cancellation, out of a later
// step. Each use names what the undo frees.
template <class Undo>
class undo_unless_done {
 public:
  explicit undo_unless_done(Undo undo) : undo_(undo) {}
  undo_unless_done(const undo_unless_done&) = delete;
  undo_unless_done& operator=(const undo_unless_done&) = delete;
  ~undo_unless_done() {
    if (!done_) undo_();
  }
  void done() { done_ = true; }

 private:
  Undo undo_;
  bool done_ = false;
};

// On the way back into the runtime: a deliverable interrupt asks for a
// safepoint (the protocol at the top of st_interrupts.cpp says why).
inline void ask_for_interrupts(kest_thread_t th) {
  st_interrupt_cell* c = th->interrupts;
  if (__builtin_expect(c != nullptr && interrupts_deliverable(c), 0)) kest_set_action_pending(kest_state);
}

// Reports a step of `th`'s thread, which is the caller (see thread_note).
void note(kest_thread_t th, int kind, uint64_t at) { thread_note(th->timeline, th->domain_id, kind, at); }
void note_now(kest_thread_t th, int kind) { note(th, kind, thread_event_clock()); }

// Publishes where `th`'s thread, the caller, stands now (st_thread_state.h).
void publish(kest_thread_t th, int state) { th->state->state.store(state, std::memory_order_relaxed); }

// Tells the overrun watchdog that `th`'s state is installed (st_watchdog.cpp).
void publish_holder(kest_thread_table& entry, kest_thread_t th) {
  const int32_t tid = th->state != nullptr ? th->state->native_id.load(std::memory_order_relaxed) : 0;
  entry.holder_card.store(watchdog_card(th->timeline.number, tid), std::memory_order_relaxed);
}

}  // namespace

// ---- who may call --------------------------------------------------------

void kest_thread_check_caller(const char* operation) {
  // One thread-local read for the first rule. For the second, checking
  // builds test the master lock's record of its holder once the library runs
  // the domains; otherwise the host's record of its domain lock stands in
  // (only the holder writes its own token there, the master lock's holder
  // holds the domain lock, and before initialization the domain lock is the
  // runtime).
  if (kest_state == nullptr)
    kest_fatal_error("%s: called from a system thread that belongs to no domain "
                     "(the runtime is not initialized, or a native thread did not register)",
                     operation);
  const bool holds = st_checking && threads_initialized.load(std::memory_order_acquire)
                         ? st_masterlock_is_mine(&caller_entry().thread_lock)
                         : kest_domain_lock_is_mine();
  if (!holds)
    kest_fatal_error("%s: called from a thread that does not hold its domain's runtime "
                     "(a registered thread must leave its blocking section first)",
                     operation);
}

namespace {
[[noreturn, gnu::cold, gnu::noinline]] void primitive_without_record(const char* operation) {
  if (!threads_initialized.load(std::memory_order_acquire))
    kest_fatal_error("%s: the thread library is not initialized (kest_thread_initialize must run first)",
                     operation);
  kest_fatal_error("%s: called from a thread the thread library does not know", operation);
}
}  // namespace

// Before initialization no thread has a record (and the table does not
// exist); afterwards every thread that holds a domain's runtime has one, so
// one thread-local compare tells.
void check_primitive_caller(const char* operation) {
  kest_thread_check_caller(operation);
  if (__builtin_expect(caller_record() == nullptr, 0)) primitive_without_record(operation);
}

void check_holds_master_lock(const char* who) {
  if (!st_checking) return;
  if (kest_state == nullptr || thread_table == nullptr)
    kest_fatal_error("%s: called without its domain's master lock", who);
  st_masterlock_check_mine(&caller_entry().thread_lock, who);
}

void check_holds_no_master_lock(const char* who) {
  if (!st_checking) return;
  if (kest_state != nullptr && thread_table != nullptr && st_masterlock_is_mine(&caller_entry().thread_lock))
    kest_fatal_error("%s: called holding its domain's master lock", who);
  // Taking the master lock would then end in taking the domain lock the
  // caller holds already.
  if (kest_domain_lock_is_mine()) kest_fatal_error("%s: called holding its domain's lock", who);
}

void enter_blocking_section(void) KEST_NO_LOCK_ANALYSIS("gives the lock up through the host's hook variable") {
  kest_enter_blocking_section();
}

void enter_blocking_section_no_pending(void)
    KEST_NO_LOCK_ANALYSIS("gives the lock up through the host's hook variable") {
  kest_enter_blocking_section_no_pending();
}

void leave_blocking_section(void) KEST_NO_LOCK_ANALYSIS("takes the lock back through the host's hook variable") {
  kest_leave_blocking_section();
}

void set_caller_record(kest_thread_t th) {
  st_tls_set(kest_thread_key, th);
  kest_thread_current_record = th;
}

// ---- initialization ------------------------------------------------------

value kest_thread_initialize(value)
    KEST_NO_LOCK_ANALYSIS("turns its caller's hold on the domain lock into a hold on the master lock it makes; "
                          "its callers, language code, are outside the analysis") {
  if (threads_initialized.load(std::memory_order_seq_cst)) return kest_unit;
  // Before the runtime exists the first allocation below would fail naming
  // no call.
  kest_thread_check_caller("kest_thread_initialize");
  if (kest_num_domains_running.load(std::memory_order_acquire) != 1)
    kest_failwith("kest_thread_initialize: cannot initialize Thread while several domains are running.");

  // A call whose domain set-up raised made the table and the key already:
  // the retry keeps them (they live until the process ends) instead of
  // making a second pair.
  if (thread_table == nullptr) {
    const int slots = kest_params->max_domains;
    kest_thread_table* table = (kest_thread_table*)kest_stat_calloc_noexc(slots, sizeof(kest_thread_table));
    if (table == nullptr)
      kest_fatal_error("kest_thread_initialize: failed to allocate thread table");
    // Begin the entries' lifetimes; value-initialization keeps them zero.
    for (int i = 0; i < slots; i++) new (&table[i]) kest_thread_table();

    // Every switch and hook reads the key: continuing without one would read
    // garbage records, so a failure ends the process before any hook exists.
    if (st_tls_newkey(&kest_thread_key) != 0 || st_tls_newkey(&registered_exit_key, registered_thread_ends) != 0)
      kest_fatal_error("kest_thread_initialize: failed to create the thread-specific key");
    thread_table = table;
  }

  kest_thread_domain_initialize_hook();

  prev_scan_roots_hook = kest_scan_roots_hook.exchange(kest_thread_scan_roots, std::memory_order_seq_cst);
  kest_enter_blocking_section_hook = kest_thread_enter_blocking_section;
  kest_leave_blocking_section_hook = kest_thread_leave_blocking_section;
  kest_domain_external_interrupt_hook = kest_thread_interrupt_hook;
  kest_pending_actions_hook = interrupts_run_pending;
  kest_signal_wake_hook.store(interrupts_wake_for_signals, std::memory_order_release);
  kest_blocking_call_begin_hook = interrupts_blocking_call_begin;
  kest_blocking_call_end_hook = interrupts_blocking_call_end;
  kest_domain_initialize_hook = kest_thread_domain_initialize_hook;
  kest_domain_stop_hook = kest_thread_domain_stop_hook;
  install_fork_hook();

  choose_switch_interval();
  choose_overrun_report();
  trace_start_from_environment();
  threads_initialized.store(true, std::memory_order_seq_cst);
  return kest_unit;
}

void kest_thread_domain_initialize_hook(void) {
  kest_thread_table& entry = caller_entry();
  // Nobody of this domain can join yet: no ordering needed.
  entry.stopping.store(false, std::memory_order_relaxed);
  // A reused slot keeps the sums of the domain that had it before.
  thread_stats_reset_domain(kest_state->id);
  int rc = st_masterlock_init(&entry.thread_lock);
  if (rc != 0) {
    kest_check_error(rc, "kest_thread_domain_initialize_hook");
    __builtin_unreachable();  // it raised: rc is not 0
  }

  kest_thread_t th = (kest_thread_t)kest_stat_alloc(sizeof(kest_thread_struct));
  th->domain_id = kest_state->id;
  th->outside = false;
  th->descr = kest_unit;
  th->interrupts = nullptr;
  th->timeline = st_thread_timeline{};
  // The record is nowhere yet: a failed set-up frees it, leaving nothing.
  undo_unless_done free_record([th] { kest_stat_free(th); });
  thread_set_descriptor(th, kest_thread_new_descriptor(kest_unit));
  free_record.done();
  th->locals = nullptr;
  th->locals_len = 0;
  th->state->native_id.store(thread_os_id(), std::memory_order_relaxed);
  publish(th, KEST_THREAD_STATE_RUNNING);
  th->next = th;
  th->prev = th;
  th->backtrace_last_exn = kest_unit;
  th->memprof = kest_memprof_main_thread(kest_state);
  th->signal_stack = nullptr;
  // The state fields stay unset: the domain state record holds them and the
  // first save fills them before any reader looks (only parked records are read).

  set_caller_record(th);
  entry.active_thread = th;
  publish_holder(entry, th);
  entry.first_thread = th;
  kest_memprof_enter_thread(th->memprof);
  count_in_a_thread();
  // The domain's first thread begins holding the master lock: its STARTED and
  // READY are reported holding it too.
  if (thread_events_on()) {
    note_now(th, KEST_THREAD_EVENT_STARTED);
    note_now(th, KEST_THREAD_EVENT_READY);
    note_now(th, KEST_THREAD_EVENT_RESUMED);
  }
}

value kest_thread_self(value) {
  check_primitive_caller("Thread.self");
  return caller_entry().active_thread->descr;
}

// ---- descriptors and termination status ---------------------------------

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
  // No block owns the event yet, so no finalizer would ever free it.
  undo_unless_done destroy_event([e] { st_event_destroy(e); });
  value wrapper = kest_alloc_custom(&kest_threadstatus_ops, sizeof(st_event), 0, 1);
  destroy_event.done();
  threadstatus_event(wrapper) = e;
  return wrapper;
}

void kest_threadstatus_terminate(value wrapper) {
  // A status that cannot be triggered leaves every joiner waiting for ever,
  // with nobody else to wake them: the process ends instead, saying why.
  st_retcode rc = st_event_trigger(threadstatus_event(wrapper));
  if (rc != 0) {
    char buffer[256];
    kest_fatal_error("kest_threadstatus_terminate: cannot signal the thread's termination: %s",
                     kest_strerror(rc, buffer, sizeof buffer));
  }
}

st_retcode kest_threadstatus_wait(value wrapper) { return kest_threadstatus_wait_unless(wrapper, nullptr); }

st_retcode kest_threadstatus_wait_unless(value wrapper, const std::atomic<bool>* give_up) {
  check_holds_master_lock("kest_threadstatus_wait");
  // The root keeps the block, and so the event, alive while this thread waits
  // without the master lock and collections run without it.
  kest_local_roots roots(wrapper);
  st_event e = threadstatus_event(wrapper);
  kest_thread_set_wait_label("Thread.join");
  enter_blocking_section();
  st_retcode rc = st_event_wait_unless(e, give_up);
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
struct join_wait {
  st_event event;
  const std::atomic<bool>* give_up;
  bool gave_up;
};

int join_ready(void* arg) KEST_NO_LOCK_ANALYSIS("runs under the event's lock, taken by kest_thread_wait") {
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
  // The root keeps the block, and so the event, alive while this thread
  // waits outside the runtime and collections run without it.
  kest_local_roots roots(status);
  join_wait j{threadstatus_event(status), give_up, false};
  const kest_thread_wait_request request{&j.event->lock, &j.event->triggered, join_ready, nullptr, &j, 0, "Thread.join"};
  const int ended = kest_thread_wait(&request, deadline);
  if (j.gave_up)
    kest_failwith("Thread.join: the domain is stopping, and its first thread waits for this thread to end first");
  if (ended < 0) kest_check_error(-ended, "Thread.join");
  return ended;
}

value kest_thread_id(value th) { return kest_field(th, KEST_DESCR_ID); }

int kest_thread_is_descriptor(value v) {
  if (!kest_is_block(v) || kest_tag_of(v) != 0 || kest_wosize_of(v) != 3) return 0;
  value status = kest_field(v, KEST_DESCR_STATUS);
  return kest_is_block(status) && kest_tag_of(status) == KEST_TAG_CUSTOM &&
         kest_custom_ops_of(status) == &kest_threadstatus_ops;
}

// ---- ring and state switching -------------------------------------------

kest_thread_t kest_thread_new_info(void) {
  check_holds_master_lock("kest_thread_new_info");
  kest_domain_state* state = kest_state;
  uintptr_t wsize = kest_get_init_stack_wsize();
  kest_thread_t th = (kest_thread_t)kest_stat_alloc_noexc(sizeof(kest_thread_struct));
  if (th == nullptr) return nullptr;
  th->descr = kest_unit;
  th->next = nullptr;
  th->prev = nullptr;
  th->domain_id = state->id;
  th->outside = false;  // its thread starts holding the runtime
  th->signal_stack = nullptr;
  th->interrupts = nullptr;
  th->timeline = st_thread_timeline{};
  th->state = nullptr;
  th->locals = nullptr;
  th->locals_len = 0;
  th->current_stack = kest_alloc_main_stack(wsize);
  if (th->current_stack == nullptr) {
    kest_stat_free(th);
    return nullptr;
  }
  th->memprof = kest_memprof_new_thread(state);
  if (th->memprof == nullptr) {
    kest_free_stack(th->current_stack);
    kest_stat_free(th);
    return nullptr;
  }
  th->c_stack = nullptr;
  th->local_roots = nullptr;
  th->backtrace_pos = 0;
  th->backtrace_buffer = nullptr;
  th->backtrace_last_exn = kest_unit;
  th->gc_regs = nullptr;
  th->gc_regs_buckets = nullptr;
  th->exn_handler = nullptr;
  // Offsets a fresh thread starts with (no handler, no callback yet).
  th->trap_sp_off = 1;
  th->trap_barrier_off = 2;
  th->external_raise = nullptr;
  return th;
}

kest_thread_t thread_alloc_and_add(void) {
  check_holds_master_lock("thread_alloc_and_add");
  kest_thread_t th = kest_thread_new_info();
  if (th == nullptr) return nullptr;
  kest_thread_t active = caller_entry().active_thread;
  th->next = active->next;
  th->prev = active;
  active->next->prev = th;
  active->next = th;
  return th;
}

void kest_thread_free_info(kest_thread_t th) {
  kest_memprof_delete_thread(th->memprof);
  kest_free_stack(th->current_stack);
  kest_free_backtrace_buffer(th->backtrace_buffer);
  kest_free_gc_regs_buckets(th->gc_regs_buckets);
  kest_stat_free(th->locals);
  kest_stat_free(th);
}

void kest_thread_remove_and_free(kest_thread_t th) {
  check_holds_master_lock("kest_thread_remove_and_free");
  kest_thread_table& entry = caller_entry();
  if (th->next == th) {
    entry.active_thread = nullptr;
    stop_tick_thread();
  } else if (th == entry.active_thread) {
    // Before the free: the domain state record and the active record must
    // never name the resources about to go.
    restore_runtime_state(th->next);
  }
  th->next->prev = th->prev;
  th->prev->next = th->next;
  kest_thread_free_info(th);
}

void save_runtime_state(void) {
  check_holds_master_lock("save_runtime_state");
  kest_thread_t th = caller_record();
  kest_domain_state* state = kest_state;
  th->current_stack = state->current_stack;
  th->c_stack = state->c_stack;
  th->gc_regs = state->gc_regs;
  th->gc_regs_buckets = state->gc_regs_buckets;
  th->exn_handler = state->exn_handler;
  th->local_roots = state->local_roots;
  th->backtrace_pos = (int32_t)state->backtrace_pos;
  th->backtrace_buffer = state->backtrace_buffer;
  th->backtrace_last_exn = state->backtrace_last_exn;
  th->trap_sp_off = state->trap_sp_off;
  th->trap_barrier_off = state->trap_barrier_off;
  th->external_raise = state->external_raise;
}

void restore_runtime_state(kest_thread_t th) {
  check_holds_master_lock("restore_runtime_state");
  kest_domain_state* state = kest_state;
  kest_thread_table& entry = entry_of(state->id);
  entry.active_thread = th;
  publish_holder(entry, th);
  state->current_stack = th->current_stack;
  state->c_stack = th->c_stack;
  state->gc_regs = th->gc_regs;
  state->gc_regs_buckets = th->gc_regs_buckets;
  state->exn_handler = th->exn_handler;
  state->local_roots = th->local_roots;
  state->backtrace_pos = (intptr_t)th->backtrace_pos;
  state->backtrace_buffer = th->backtrace_buffer;
  // The state's field is a root of the collector.
  kest_modify_generational_global_root(&state->backtrace_last_exn, th->backtrace_last_exn);
  state->trap_sp_off = th->trap_sp_off;
  state->trap_barrier_off = th->trap_barrier_off;
  state->external_raise = th->external_raise;
  kest_memprof_enter_thread(th->memprof);
}

void kest_thread_scan_roots(scanning_action action, scanning_action_flags fflags, void* fdata,
                            kest_domain_state* domain_state)
    KEST_NO_LOCK_ANALYSIS("reads the ring of the domain given, which the collection keeps still "
                          "(the invariants above), from whichever thread leads it") {
  // The domain given, not the caller's: one collector visits every domain.
  kest_thread_t start = entry_of(domain_state->id).active_thread;
  if (start != nullptr) {
    kest_thread_t th = start;
    do {
      action(fdata, th->descr, &th->descr);
      action(fdata, th->backtrace_last_exn, &th->backtrace_last_exn);
      if (th->interrupts != nullptr) interrupts_scan_roots(th->interrupts, action, fdata);
      // The active record's stack and roots are in the domain state record,
      // which the host scans itself.
      if (th != start && th->current_stack != nullptr)
        kest_do_local_roots(action, fflags, fdata, th->local_roots, th->current_stack, th->gc_regs);
      // Thread-local values are the record's own, active or parked.
      for (uint32_t i = 0; i < th->locals_len; i++)
        if (th->locals[i] != 0) action(fdata, th->locals[i], &th->locals[i]);
      th = th->next;
    } while (th != start);
  }
  if (prev_scan_roots_hook != nullptr) prev_scan_roots_hook(action, fflags, fdata, domain_state);
}

// ---- master lock of a domain ---------------------------------------------

void st_bt_lock_acquire(void) {
  if (kest_bt_is_in_blocking_section() != 0) kest_bt_enter_vorn();
  kest_acquire_domain_lock();
}

void st_bt_lock_release(bool other_threads_waiting) {
  // A waiter takes the master lock over at once, so the bt thread need not
  // service the domain; and it is told only when its mode changes.
  if (!other_threads_waiting && kest_bt_is_in_blocking_section() == 0) kest_bt_exit_vorn();
  kest_release_domain_lock();
}

void thread_lock_acquire(int dom_id) {
  check_holds_no_master_lock("thread_lock_acquire");
  st_masterlock_acquire(&entry_of(dom_id).thread_lock);
}

void thread_lock_release(int dom_id) {
  check_holds_master_lock("thread_lock_release");
  st_masterlock_release(&entry_of(dom_id).thread_lock);
}

// ---- blocking sections and yielding -------------------------------------

namespace {
// The thread holds the runtime again: what it waited in is over.
void publish_running_again(kest_thread_t th) {
  publish(th, KEST_THREAD_STATE_RUNNING);
  if (th->state->blocked_in.load(std::memory_order_relaxed) != nullptr)
    th->state->blocked_in.store(nullptr, std::memory_order_relaxed);
}

// The blocking-section hooks with events on, out of line so that the paths
// without them stay short. SUSPENDED's time is read before
// the release and RESUMED's after the acquire, so that a domain's holders'
// intervals never overlap; the hooks run without the master lock except
// RESUMED's.
// The statistics of SUSPENDED are kept before the release: a domain's
// histograms are written only in turns (st_thread_stats.cpp).
[[gnu::noinline]] void enter_blocking_section_reporting(void) KEST_RELEASE(caller_master_lock, kest_domain_lock) {
  kest_thread_t th = caller_record();
  const uint64_t at = thread_event_clock();
  thread_note_stats(th->timeline, th->domain_id, KEST_THREAD_EVENT_SUSPENDED, at);
  thread_lock_release(kest_state->id);
  thread_note_hooks(th->timeline, th->domain_id, KEST_THREAD_EVENT_SUSPENDED, at);
}

[[gnu::noinline]] void leave_blocking_section_reporting(kest_thread_t th)
    KEST_ACQUIRE(caller_master_lock, kest_domain_lock) {
  note_now(th, KEST_THREAD_EVENT_READY);
  thread_lock_acquire(th->domain_id);
  note_now(th, KEST_THREAD_EVENT_RESUMED);
  publish_running_again(th);
  restore_runtime_state(th);
  ask_for_interrupts(th);
}
}  // namespace

namespace {
// The hooks' misuse checks, out of line: a thread the library does not know,
// or a blocking section entered twice or left twice, would otherwise read a
// null record, park another thread's state as its own or wait for the
// master lock it holds itself.
[[noreturn, gnu::cold, gnu::noinline]] void refuse_crossing(const char* call, kest_thread_t th, const char* rule) {
  if (th == nullptr)
    kest_fatal_error("%s: called from a system thread the thread library does not know (a native thread must "
                     "register with kest_c_thread_register first, and uses the runtime no more once it "
                     "unregistered)",
                     call);
  kest_fatal_error("%s: %s", call, rule);
}
}  // namespace

void kest_thread_enter_blocking_section(void) {
  kest_thread_t th = caller_record();
  if (__builtin_expect(th == nullptr || th->outside, 0))
    refuse_crossing("kest_enter_blocking_section", th,
                    "the calling thread is already in a blocking section (each enter is followed by one leave)");
  th->outside = true;
  publish(th, KEST_THREAD_STATE_BLOCKED);
  save_runtime_state();
  if (thread_events_on()) return enter_blocking_section_reporting();
  thread_lock_release(kest_state->id);
}

void kest_thread_leave_blocking_section(void) {
  kest_thread_t th = caller_record();
  if (__builtin_expect(th == nullptr || !th->outside, 0))
    refuse_crossing("kest_leave_blocking_section", th,
                    "the calling thread is not in a blocking section (each leave follows one enter)");
  th->outside = false;
  publish(th, KEST_THREAD_STATE_READY);
  if (thread_events_on()) return leave_blocking_section_reporting(th);
  // The record's domain: the thread may not have touched the state yet.
  thread_lock_acquire(th->domain_id);
  publish_running_again(th);
  restore_runtime_state(th);
  ask_for_interrupts(th);
}

namespace {
struct yield_report {
  kest_thread_t th;
  bool tick;
  bool reporting;
};

// Runs inside the hand-over (st_thread_yield's on_parked): the yielder has
// given the master lock up and nobody has taken it yet.
void report_handed_over(void* arg) {
  const yield_report& r = *(const yield_report*)arg;
  publish(r.th, KEST_THREAD_STATE_READY);
  if (!r.reporting) return;
  const uint64_t at = thread_event_clock();
  if (r.tick) note(r.th, KEST_THREAD_EVENT_TICK, at);
  note(r.th, KEST_THREAD_EVENT_SUSPENDED, at);
  note(r.th, KEST_THREAD_EVENT_READY, at);
}

// Out of line so that the no-waiter test in thread_yield stays a leaf with no
// register saves: the tick's interrupt hook runs that test every interval.
[[gnu::noinline]] void thread_yield_to_waiter(st_masterlock* m, bool tick)
    KEST_REQUIRES(caller_master_lock, kest_domain_lock) {
  check_holds_master_lock("thread_yield_to_waiter");
  save_runtime_state();
  kest_thread_t th = caller_record();
  const bool reporting = thread_events_on();
  yield_report report{th, tick, reporting};
  const bool handed_over = st_thread_yield(m, report_handed_over, &report);
  if (handed_over) publish(th, KEST_THREAD_STATE_RUNNING);
  if (reporting && handed_over) {
    note_now(th, KEST_THREAD_EVENT_RESUMED);
    if (!tick) thread_note_yield(th->timeline, th->domain_id);
  }
  restore_runtime_state(th);
  // A signal recorded, or an interrupt queued, while this thread was parked
  // has no safepoint to run at unless the domain is told.
  if (kest_check_pending_signals() != 0) kest_set_action_pending(kest_state);
  ask_for_interrupts(th);
}
}  // namespace

void thread_yield(void) {
  check_holds_master_lock("thread_yield");
  st_masterlock* m = &caller_entry().thread_lock;
  // Fast path: nobody waits, so no state is saved and no lock is taken.
  if (st_masterlock_waiters(m) == 0) return;
  thread_yield_to_waiter(m, false);
}

void thread_yield_on_tick(void) {
  check_holds_master_lock("thread_yield_on_tick");
  st_masterlock* m = &caller_entry().thread_lock;
  if (st_masterlock_waiters(m) == 0) return;
  thread_yield_to_waiter(m, true);
}

value kest_thread_yield(value) {
  // A thread without the master lock would park another thread's state as
  // its own.
  check_primitive_caller("Thread.yield");
  kest_process_pending_actions();
  thread_yield();
  return kest_unit;
}

void kest_thread_interrupt_hook(void) {
  std::atomic<uintptr_t>& requested = kest_state->requested_external_interrupt;
  // Nothing posted: the compare-and-exchange would fail in any thread, so
  // one load replaces its locked instruction and the bt test.
  if (requested.load(std::memory_order_acquire) == 0) return;
  // The bt thread holds no thread's state: the request stays posted for the
  // thread that runs next.
  if (kest_bt_is_self() != 0) return;
  uintptr_t posted = 1;
  // One posted request causes at most one yield: only one thread wins it.
  if (requested.compare_exchange_strong(posted, 0, std::memory_order_seq_cst)) {
    // The host runs the hook in the master lock's holder (or the bt thread,
    // gone above); from here on the analysis takes the master lock as held.
    check_holds_master_lock("kest_thread_interrupt_hook");
    thread_yield_on_tick();
  }
}

// ---- tick thread ---------------------------------------------------------

namespace {
// The switch interval in milliseconds, one for the process; 0 until chosen,
// by a setting or from the environment, whichever comes first. Relaxed
// everywhere: it is a lone value that publishes nothing else, and a tick
// thread that reads a change one pass late sleeps one old interval more.
std::atomic<int> switch_interval_msec{0};
}  // namespace

void choose_switch_interval(void) {
  if (switch_interval_msec.load(std::memory_order_relaxed) != 0) return;
  const char* text = getenv(KEST_SWITCH_INTERVAL_VARIABLE);
  int msec = KEST_THREAD_SWITCH_INTERVAL_DEFAULT_MSEC;
  bool ignored = false;
  if (text != nullptr) {
    int parsed =
        st_msec_of_string(text, KEST_THREAD_SWITCH_INTERVAL_MIN_MSEC, KEST_THREAD_SWITCH_INTERVAL_MAX_MSEC);
    if (parsed > 0) msec = parsed;
    else ignored = true;
  }
  int unset = 0;
  // Only the first chooser warns; a setting made meanwhile wins.
  if (switch_interval_msec.compare_exchange_strong(unset, msec, std::memory_order_relaxed) && ignored &&
      kest_runtime_warnings_active() != 0) {
    // The value itself is not echoed: it may hold anything, control
    // characters included.
    fprintf(stderr, "[kest-threads] %s ignored: not a whole number of milliseconds from %d to %d; using %d\n",
            KEST_SWITCH_INTERVAL_VARIABLE, KEST_THREAD_SWITCH_INTERVAL_MIN_MSEC,
            KEST_THREAD_SWITCH_INTERVAL_MAX_MSEC, msec);
    fflush(stderr);
  }
}

int kest_thread_set_switch_interval(int msec) {
  if (msec < KEST_THREAD_SWITCH_INTERVAL_MIN_MSEC || msec > KEST_THREAD_SWITCH_INTERVAL_MAX_MSEC) return EINVAL;
  switch_interval_msec.store(msec, std::memory_order_relaxed);
  return 0;
}

int kest_thread_switch_interval(void) {
  int msec = switch_interval_msec.load(std::memory_order_relaxed);
  if (msec != 0) return msec;
  choose_switch_interval();
  return switch_interval_msec.load(std::memory_order_relaxed);
}


st_retcode create_tick_thread(void) {
  check_holds_master_lock("create_tick_thread");
  kest_thread_table& entry = caller_entry();
  if (entry.tick_thread_running != 0) return 0;
  // No tick thread uses the sleeper now (the last one was joined, or none
  // exists in a fork child): preparing it may re-make it.
  st_retcode err = st_tick_sleeper_prepare(&entry.tick_sleeper);
  if (err != 0) return err;
  kest_thread_tick_args* args;
  {
    // The new thread inherits this mask: no signal is ever handled in a tick
    // thread, so handlers always run in threads that can reach the runtime.
    // A failure to block is a failure to start the tick thread, reported as
    // one: started with the caller's mask, it could be handed signals.
    kest_all_signals_blocked blocked("create_tick_thread");
    if (blocked.error() != 0) return blocked.error();
    args = (kest_thread_tick_args*)kest_stat_alloc_noexc(sizeof(kest_thread_tick_args));
    if (args == nullptr) kest_fatal_error("create_tick_thread: failed to allocate thread args");
    args->domain_id = kest_state->id;
    args->sleeper = &entry.tick_sleeper;
    err = st_thread_create(&entry.tick_thread_id, kest_thread_tick, args);
  }
  if (err != 0) {
    kest_stat_free(args);
    return err;
  }
  entry.tick_thread_running = 1;
  // The tick thread takes no lock of the runtime before it announces itself:
  // waiting here with the master lock held cannot deadlock.
  st_tick_sleeper_wait_started(&entry.tick_sleeper);
  return 0;
}

void* kest_thread_tick(void* arg) {
  kest_thread_tick_args* args = (kest_thread_tick_args*)arg;
  const int domain_id = args->domain_id;
  st_tick_sleeper* sleeper = args->sleeper;
  kest_stat_free(args);
  // A name of its own, so that ps and /proc tell the runtime's helpers apart.
  char name[16];
  snprintf(name, sizeof name, "kest-tick-%d", domain_id);
  prctl(PR_SET_NAME, name);
  kest_init_domain_self(domain_id);
  kest_domain_state* state = kest_state;
  // A stop request ends the sleep it finds, so cleanup's join waits for no
  // interval; one made while the request below is posted lets that last
  // interrupt through.
  st_watchdog watch;
  watchdog_start(watch, domain_id);
  st_tick_sleeper_announce(sleeper);
  for (;;) {
    // Read before every sleep: a new setting applies from the next one.
    const st_timeout interval = st_timeout_of_msec(kest_thread_switch_interval());
    if (st_tick_sleep(sleeper, &interval)) break;
    watchdog_pass(watch, state);
    // Release: the interrupted thread's hook consumes it with a seq_cst CAS.
    state->requested_external_interrupt.store(1, std::memory_order_release);
    kest_interrupt_self();
  }
  return nullptr;
}

void stop_tick_thread(void) {
  check_holds_master_lock("stop_tick_thread");
  kest_thread_table& entry = caller_entry();
  if (entry.tick_thread_running == 0) return;
  // Wakes the tick thread from its sleep: the join waits only for the thread
  // to leave it. The next create_tick_thread clears the request.
  st_tick_sleeper_stop(&entry.tick_sleeper);
  st_thread_join(entry.tick_thread_id);
  entry.tick_thread_running = 0;
}

value kest_thread_cleanup(value) {
  kest_thread_check_caller("kest_thread_cleanup");
  trace_write_if_tracing();
  stop_tick_thread();
  return kest_unit;
}

// ---- creation, start and exit --------------------------------------------

value kest_thread_new(value clos) {
  check_primitive_caller("Thread.create");
  // Checked before anything starts: the new thread would call it.
  if (!kest_is_block(clos) || kest_tag_of(clos) != KEST_TAG_CLOSURE) kest_invalid_argument("Thread.create");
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
  err = st_thread_create(nullptr, kest_thread_start, th);
  if (err != 0) count_out_a_thread();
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
  if (reporting) {
    note_now(th, KEST_THREAD_EVENT_STARTED);
    note_now(th, KEST_THREAD_EVENT_READY);
  }
  thread_lock_acquire(dom);
  if (reporting) note_now(th, KEST_THREAD_EVENT_RESUMED);
  publish(th, KEST_THREAD_STATE_RUNNING);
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

namespace {
// The tail of every way out of the runtime for good (a thread's exit, an
// unregistration, a registration refused after its record was made): the
// record takes over the stack, buffers and buckets the thread last used (so
// freeing it frees them), the signal stack the library made goes, and the
// record is unlinked and freed and the key cleared. The master lock stays
// with the caller.
void drop_caller_record(kest_thread_t th) KEST_REQUIRES(caller_master_lock, kest_domain_lock) {
  check_holds_master_lock("drop_caller_record");
  save_runtime_state();
  kest_free_signal_stack(th->signal_stack);
  kest_thread_remove_and_free(th);
  set_caller_record(nullptr);
}
}  // namespace

void thread_detach_from_runtime(void) {
  check_holds_master_lock("thread_detach_from_runtime");
  kest_thread_t th = caller_record();
  // Before the status is triggered: a joiner that wakes reads the thread
  // as ended.
  publish(th, th->state->raised ? KEST_THREAD_STATE_ENDED_BY_EXCEPTION : KEST_THREAD_STATE_ENDED);
  interrupts_detach(th->interrupts);
  // Joiners wake only once this thread gives the master lock up, below.
  kest_threadstatus_terminate(kest_field(th->descr, KEST_DESCR_STATUS));
  const int32_t dom = th->domain_id;
  st_thread_timeline timeline = th->timeline;
  drop_caller_record(th);
  if (!thread_events_on()) {
    thread_lock_release(dom);
    return;
  }
  const uint64_t at = thread_event_clock();
  // Nothing may touch the statistics cell once the master lock is given up: the
  // status that holds it may be collected then. The held time is counted
  // now; the hooks hear of it after the release.
  thread_note_stats(timeline, dom, KEST_THREAD_EVENT_SUSPENDED, at);
  timeline.stats = nullptr;
  thread_lock_release(dom);
  thread_note_hooks(timeline, dom, KEST_THREAD_EVENT_SUSPENDED, at);
  thread_note_hooks(timeline, dom, KEST_THREAD_EVENT_EXITED, thread_event_clock());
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

// ---- foreign threads -----------------------------------------------------

namespace {
// Run by kest_protect, in the registering thread, which holds the master lock.
value make_registered_descriptor(void* number) KEST_REQUIRES(caller_master_lock, kest_domain_lock) {
  return kest_thread_new_numbered_descriptor(kest_unit, *(uintptr_t*)number);
}

// A registration that holds domain 0's master lock but made no thread of it:
// gives the master lock back and ends the events its attempt began.
int refuse_registration(st_masterlock* m, st_thread_timeline& timeline, bool reporting)
    KEST_RELEASE(caller_master_lock, kest_domain_lock) {
  if (!reporting) {
    st_masterlock_release(m);
    return 0;
  }
  const uint64_t at = thread_event_clock();
  thread_note_stats(timeline, 0, KEST_THREAD_EVENT_SUSPENDED, at);
  st_masterlock_release(m);
  thread_note_hooks(timeline, 0, KEST_THREAD_EVENT_SUSPENDED, at);
  thread_note(timeline, 0, KEST_THREAD_EVENT_EXITED, thread_event_clock());
  return 0;
}
value join_descriptor(void* descr) { return kest_thread_join(*(value*)descr); }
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

// Runs in a registered native thread as it ends (its key destructor), never
// when the process exits. A thread that ends without unregistering leaves as
// any language thread does: its status is triggered (its joiners wake), its
// record leaves the ring (the collector stops scanning it), EXITED is
// reported. One that unregistered was counted out then; if no thread of the
// library is left, its end is a fork child's last: the child ends.
void registered_thread_ends(void* watched) KEST_NO_LOCK_ANALYSIS("takes its domain's master lock back, then leaves for good") {
  if (watched == &unregistered_mark) return await_the_end();
  if (!kest_domain_lock_is_mine()) leave_blocking_section();
  thread_leave_for_good();
}
}  // namespace

int kest_c_thread_register(void) {
  if (!threads_initialized.load(std::memory_order_seq_cst)) return 0;
  if (st_tls_get(kest_thread_key) != nullptr) return 0;
  kest_init_domain_self(0);
  st_masterlock* m = &entry_of(0).thread_lock;
  // The number is taken before the first wait, so that every event of the
  // thread carries it; a refused registration uses it up.
  st_thread_timeline timeline{thread_next_id.fetch_add(1, std::memory_order_seq_cst), nullptr, 0, 0, 0};
  const bool reporting = thread_events_on();
  if (reporting) {
    thread_note(timeline, 0, KEST_THREAD_EVENT_STARTED, thread_event_clock());
    thread_note(timeline, 0, KEST_THREAD_EVENT_READY, thread_event_clock());
  }
  st_masterlock_acquire(m);
  // RESUMED is reported once the thread's statistics cell exists (or the
  // registration is refused), with the time the master lock was taken.
  const uint64_t resumed_at = reporting ? thread_event_clock() : 0;
  st_retcode err = create_tick_thread();
  kest_thread_t th;
  if (err == 0 && (th = thread_alloc_and_add()) != nullptr) {
    thread_init_current(th);
    // A foreign thread has no handler of its own: a raise must be caught here.
    value descr = kest_protect(make_registered_descriptor, &timeline.number);
    if (kest_is_exception_result(descr)) {
      // The failed raise may have made a backtrace buffer (or register
      // buckets) in the state this thread installed: the exit's tail frees
      // them with the record.
      drop_caller_record(th);
      if (reporting) thread_note(timeline, 0, KEST_THREAD_EVENT_RESUMED, resumed_at);
      return refuse_registration(m, timeline, reporting);
    }
    th->timeline = timeline;
    thread_set_descriptor(th, descr);
    th->state->native_id.store(thread_os_id(), std::memory_order_relaxed);
    publish(th, KEST_THREAD_STATE_RUNNING);
    // Installed before it had a number and an id: the watchdog learns them now.
    publish_holder(entry_of(0), th);
    registered_thread.th = th;
    count_in_a_thread();
    st_tls_set(registered_exit_key, th);
    if (reporting) note(th, KEST_THREAD_EVENT_RESUMED, resumed_at);
    enter_blocking_section_no_pending();
    return 1;
  }
  if (reporting) thread_note(timeline, 0, KEST_THREAD_EVENT_RESUMED, resumed_at);
  return refuse_registration(m, timeline, reporting);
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

// ---- domain stop and fork child ------------------------------------------

void kest_thread_domain_stop_hook(void) {
  check_holds_master_lock("kest_thread_domain_stop_hook");
  // The last running domain keeps its threads and its state.
  if (kest_num_domains_running.load(std::memory_order_acquire) == 1) return;
  kest_thread_table& entry = caller_entry();
  // A join can raise (a signal handler's exception as it gives the master
  // lock up, or a join failure). Stopping half-way would leave the master lock
  // held by a thread that is gone and the slot unusable, so the first
  // exception is kept, the joins go on, and it is raised once the domain is
  // fully stopped.
  value failure = kest_unit;
  bool failed = false;
  kest_local_roots roots(failure);
  // The first thread's closure is over: the stop does not interrupt the
  // domain's other threads (it waits for them), and an interrupt of this
  // thread is dropped from here on, so none can cut the joins short.
  interrupts_detach(caller_record()->interrupts);
  // Before the joins, the domain's threads that join this thread are told to
  // give up, or each join below would wait for a thread that waits for this
  // one (release pairs with their acquire under the event's lock, which the
  // wake-up takes after the store).
  entry.stopping.store(true, std::memory_order_release);
  st_event_wake_waiters(threadstatus_event(kest_field(caller_record()->descr, KEST_DESCR_STATUS)));
  // Read afresh before each join: each joined thread removes itself.
  while (entry.active_thread->next != entry.active_thread) {
    value descr = entry.active_thread->next->descr;
    value r = kest_protect(join_descriptor, &descr);
    if (kest_is_exception_result(r) && !failed) {
      failure = kest_exception_of_result(r);
      failed = true;
    }
  }
  // Its threads are gone: in a fork child, where domain 0 can end before
  // the domains it started, this may be the child's last thread. Channels
  // are flushed while it still has its record and the master lock.
  const bool last = count_out_a_thread();
  // This domain and domain 0 (which never stops) alone: no other is
  // starting or ending.
  const bool ends_now = last && kest_num_domains_running.load(std::memory_order_seq_cst) == 2;
  if (ends_now) kest_flush_all_channels();
  publish(entry.active_thread, KEST_THREAD_STATE_ENDED);
  kest_threadstatus_terminate(kest_field(entry.active_thread->descr, KEST_DESCR_STATUS));
  // The master lock is never released: the domain's last thread leaves it
  // here, marked held for good, and reports so still holding the domain
  // lock, which the host gives up next.
  if (thread_events_on()) {
    note_now(entry.active_thread, KEST_THREAD_EVENT_SUSPENDED);
    note_now(entry.active_thread, KEST_THREAD_EVENT_EXITED);
  }
  entry.active_thread = nullptr;
  entry.first_thread = nullptr;
  // Only the tick thread: the trace is written at cleanup and exit, never
  // by a stop, which holds what the other domains and the collector wait
  // for.
  stop_tick_thread();
  // Only the record and its thread-local values: the stack and other
  // resources it names are the domain's.
  kest_stat_free(caller_record()->locals);
  kest_stat_free(caller_record());
  // The enter and leave hooks read the key: it must not name freed memory.
  set_caller_record(nullptr);
  if (ends_now) exit(0);
  // The wait must not hold up this domain's own end, which it waits for
  // among the others'. Not examined: without the thread the child lives on.
  if (last) st_thread_create(nullptr, await_the_end_in_a_thread, nullptr);
  if (failed) kest_raise(failure);
}

namespace {
// The host's at-fork hook the library's replaced, and the hook of the layer
// above (kest_thread_set_fork_child_hook).
void (*prev_atfork_hook)(void) = nullptr;
std::atomic<kest_thread_fork_child_fn> fork_child_hook{nullptr};

// The library's own state in a fork child: the host is whole again and the
// forking thread holds the domain lock. Only that thread exists, and every
// mutex and condition variable of the library is a copy that may be held
// by, or count as waiters, threads that do not exist. Such a copy is never
// used nor destroyed in the child (destroying a condition variable waits for
// its waiters, and those never come): each is re-made in place. A join in the
// child of a thread that did not survive the fork waits for ever: that
// thread's status is never triggered.
void reinit_own_state_after_fork(void)
    KEST_NO_LOCK_ANALYSIS("fork child: one thread exists; it re-makes the master lock and holds it at the end") {
  kest_thread_table& entry = caller_entry();
  kest_thread_t active = entry.active_thread;
  // The other records' system threads do not exist in the child. Their
  // signal stacks belonged to those threads and are not released.
  kest_thread_t th = active->next;
  while (th != active) {
    kest_thread_t next = th->next;
    // Its state cell lives on in the descriptor's status: it reads what
    // became of the thread, never the wait it was in in the parent (the
    // child's objects have forgotten that waiter).
    if (th->state != nullptr) {
      th->state->blocked_in.store(KEST_THREAD_LOST_IN_FORK, std::memory_order_relaxed);
      th->state->state.store(KEST_THREAD_STATE_BLOCKED, std::memory_order_relaxed);
    }
    if (th->interrupts != nullptr) interrupts_drop_in_fork_child(th->interrupts);
    kest_thread_free_info(th);
    th = next;
  }
  active->next = active;
  active->prev = active;
  // The forking thread is the child's first thread, as it is the child
  // process's: the record of the parent's first thread, if another, is gone.
  entry.first_thread = active;
  active->state->native_id.store(thread_os_id(), std::memory_order_relaxed);
  publish_holder(entry, active);
  // The forking thread is the child's only thread of the library.
  live_threads.store(1, std::memory_order_seq_cst);

  // A fresh mutex and condition variable, held by the forking thread; `init`
  // cleared so that st_masterlock_init makes them anew rather than keeping
  // the copies.
  entry.thread_lock.init = false;
  if (st_masterlock_init(&entry.thread_lock) != 0)
    kest_fatal_error("Unix.fork: failed to reinitialize master lock");
  // The same for every termination status: a collection would otherwise wait
  // for ever in destroying one that a thread of the parent waited on.
  if (st_events_reinit_after_fork() != 0)
    kest_fatal_error("Unix.fork: failed to reinitialize termination events");
  // Hooks stay added in the child; calls under way were the parent's.
  thread_events_after_fork();
  trace_after_fork();
  holder_backtrace_after_fork();

  // No tick thread exists in the child: the next creation must start one,
  // and cleanup must not join a thread of the parent. The sleeper's mutex is
  // a copy that the parent's tick thread may hold: the next creation re-makes
  // it (and clears the stop request).
  entry.tick_thread_running = 0;
  entry.tick_sleeper.init = false;
}
}  // namespace

void install_fork_hook(void) {
  // Once, from a thread that holds its domain's master lock (the hook
  // variable is read only in a fork child, where no other thread is).
  static const bool installed = [] {
    prev_atfork_hook = kest_atfork_hook;
    kest_atfork_hook = kest_thread_reinitialize;
    return true;
  }();
  (void)installed;
}

// The order, each step on the state the steps before it made whole: the
// host's (done before this hook runs), the library's own, the host hook this
// one replaced, the layer above's (init_test.cpp and domain_fork_test.cpp
// show it).
void kest_thread_reinitialize(void) {
  // Acquire: seq_cst store of initialization; in the child only this thread
  // runs, but a hook set before initialization brings the library here too.
  if (threads_initialized.load(std::memory_order_acquire)) reinit_own_state_after_fork();
  if (prev_atfork_hook != nullptr) prev_atfork_hook();
  if (kest_thread_fork_child_fn hook = fork_child_hook.load(std::memory_order_acquire)) hook();
}

kest_thread_fork_child_fn kest_thread_set_fork_child_hook(kest_thread_fork_child_fn hook) {
  install_fork_hook();
  return fork_child_hook.exchange(hook, std::memory_order_acq_rel);
}

// ---- diagnostics ---------------------------------------------------------

value kest_thread_uncaught_exception(value exn) {
  check_holds_master_lock("Thread.uncaught_exception");
  char* msg = kest_format_exception(exn);
  value descr = caller_entry().active_thread->descr;
  // Formatting allocates; out of memory, the report still names the thread.
  fprintf(stderr, "Thread %d killed on uncaught exception %s\n",
          (int32_t)(kest_field(descr, KEST_DESCR_ID) >> 1), msg ? msg : "<out of memory>");
  kest_stat_free(msg);
  if (kest_state->backtrace_active != 0) kest_print_exception_backtrace();
  fflush(stderr);
  return kest_unit;
}

value kest_set_current_thread_name(value name) {
  check_primitive_caller("Thread.set_name");
  if (!kest_is_block(name) || kest_tag_of(name) != KEST_TAG_STRING) kest_invalid_argument("Thread.set_name");
  // Kept whole for other threads to read, whatever the OS does with it.
  if (st_event_set_name(threadstatus_event(kest_field(caller_record()->descr, KEST_DESCR_STATUS)),
                        kest_string_bytes(name)) != 0)
    kest_raise_out_of_memory();
  // The kernel keeps at most 15 bytes of the name.
  if (prctl(PR_SET_NAME, kest_string_bytes(name)) == -1) {
    if (kest_runtime_warnings_active() != 0) {
      char buffer[1024];
      const char* text = kest_strerror(errno, buffer, sizeof buffer);
      fprintf(stderr, "[kest-threads] error while setting thread name: %s\n", text);
      fflush(stderr);
    }
    return kest_unit;
  }
  trace_note_thread_name(kest_string_bytes(name));
  return kest_unit;
}
