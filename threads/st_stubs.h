// Internal declarations of the thread library: the thread record, the
// per-domain table and the functions of st_stubs that the library's parts
// (and its tests) call on each other. Not installed; embedders use
// kest/threads.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "kest/kest.h"
#include "kest/threads.h"
#include "st_interrupts.h"
#include "st_posix.h"
#include "st_pthreads.h"
#include "st_thread_events.h"
#include "st_thread_stats.h"

typedef int st_retcode;

// One per system thread the library knows, explicitly allocated. While the
// thread is not its domain's active one, the fields that
// KEST_PARKED_STATE_FIELDS lists hold its share of the domain state record
// (its parked state). The ring links, the parked state and the descriptor
// are touched only by a thread holding the domain's master lock (or by the
// record's own thread before anyone else can see it); the fields whose
// comments say so are the record's own thread's, read by it without the
// lock.
struct kest_thread_struct {
  value descr;                         // the descriptor; unit until made
  kest_thread_struct* next;            // ring of the domain's records
  kest_thread_struct* prev;
  int32_t domain_id;                   // never changes
  // The thread is outside the runtime, in a blocking section (a registered
  // native thread starts in one): set by the enter hook, cleared by the leave
  // hook before it takes the runtime back; both hooks first check it. Only
  // the record's own thread touches it, holding the master lock or not.
  bool outside;
  kest_stack* current_stack;
  kest_c_stack_link* c_stack;
  kest_root_frame* local_roots;
  int32_t backtrace_pos;               // low 32 bits of the state's word
  kest_backtrace_slot* backtrace_buffer;
  value backtrace_last_exn;
  value* gc_regs;
  value* gc_regs_buckets;
  void* exn_handler;
  kest_memprof_thread* memprof;
  void* signal_stack;                  // made and freed by the thread itself
  intptr_t trap_sp_off;
  intptr_t trap_barrier_off;
  kest_exn_context* external_raise;
  // Its interrupts, in its termination status (set with `descr`): read by
  // the record's own thread without the master lock.
  st_interrupt_cell* interrupts;
  // The thread's number and statistics cell (set with `descr`) and its open
  // steps: touched only by the record's own thread, which reads them
  // without the master lock too (the number is not read from the heap there).
  st_thread_timeline timeline;
  // Where the thread stands, for other threads to read (st_thread_state.h):
  // the cell in its descriptor's status, set with `descr`. Written by the
  // record's own thread only, outside the runtime too.
  kest_thread_state_cell* state;
  // The thread's thread-local values: `locals_len` slots, 0 where none is
  // set. Roots of the thread, scanned with its record; freed with it.
  value* locals;
  uint32_t locals_len;
};

// The parked state: the fields of kest_thread_struct that hold the record's
// share of the domain state record, each with the value a new language
// thread starts with. save_runtime_state and restore_runtime_state copy
// exactly these, and kest_thread_new_info starts them. FIELD(name, start,
// install): `install` puts the record's value back into the state (the
// state's backtrace_last_exn is a root of the collector).
#define KEST_PARKED_STATE_FIELDS(FIELD)                        \
  FIELD(current_stack, nullptr, install_field)                 \
  FIELD(c_stack, nullptr, install_field)                       \
  FIELD(local_roots, nullptr, install_field)                   \
  FIELD(backtrace_pos, 0, install_field)                       \
  FIELD(backtrace_buffer, nullptr, install_field)              \
  FIELD(backtrace_last_exn, kest_unit, install_root_field)     \
  FIELD(gc_regs, nullptr, install_field)                       \
  FIELD(gc_regs_buckets, nullptr, install_field)               \
  FIELD(exn_handler, nullptr, install_field)                   \
  /* no handler, no callback yet */                            \
  FIELD(trap_sp_off, 1, install_field)                         \
  FIELD(trap_barrier_off, 2, install_field)                    \
  FIELD(external_raise, nullptr, install_field)

// One per domain slot, zero-filled until the domain is set up.
// The fields guarded by caller_master_lock are the domain's own entry's,
// changed by the holder of its master lock (the root-scanning hook reads
// other domains' entries by the rule at the top of st_stubs.cpp).
struct kest_thread_table {
  // The record whose state is installed in the domain state record; null
  // before set-up and after the last record left.
  kest_thread_t active_thread KEST_GUARDED_BY(caller_master_lock);
  st_masterlock thread_lock;
  int32_t tick_thread_running KEST_GUARDED_BY(caller_master_lock);
  st_thread_id tick_thread_id KEST_GUARDED_BY(caller_master_lock);
  // What the tick thread sleeps on, and its stop request (st_posix.h):
  // prepared by create_tick_thread, stopped by stop_tick_thread, both
  // holding the master lock.
  st_tick_sleeper tick_sleeper;
  // Guarded by the master lock: the record of the domain's first thread, which
  // runs the stop hook; null once it is freed (and in a fork child that it
  // did not survive).
  kest_thread_t first_thread;
  // Set by the stop hook before it joins the domain's other threads, cleared
  // by the domain's set-up. A joiner of the first thread in the same domain
  // reads it under the lock of the first thread's termination status and
  // gives up: the first thread waits for it. Atomic: written outside that lock.
  std::atomic<bool> stopping;
  // The statistics summed over the domain's threads (st_thread_stats.h).
  kest_thread_stats_cell totals;
  // The overrun watchdog's view (st_watchdog.cpp): the card (the thread's
  // number and kernel thread id packed in one word, watchdog_card) of the
  // thread whose state is installed, stored by each holder as it installs
  // it; and the number + 1 of a holder found overrunning, stored by the tick
  // thread and taken (compare-and-exchange) by that holder's statistics.
  std::atomic<uint64_t> holder_card;
  std::atomic<uintptr_t> overrun_noted;
  // The signals the holder deferred (kest_thread_defer_signal), oldest
  // first: sent before it gives the master lock up or yields, at its tick
  // request, and by a collection's scan of the domain (st_deferred_signals.cpp).
  // Guarded by the master lock; a collection reads them with the domain's
  // holder stopped.
  pthread_cond_t* deferred_signals[KEST_THREAD_DEFERRED_SIGNALS_MAX] KEST_GUARDED_BY(caller_master_lock);
  uint32_t deferred_count KEST_GUARDED_BY(caller_master_lock);
};

// Sends the signals `entry`'s holder deferred, if any.
void send_deferred_signals(kest_thread_table& entry) KEST_REQUIRES(caller_master_lock);
inline void send_deferred_signals_if_any(kest_thread_table& entry) KEST_REQUIRES(caller_master_lock) {
  if (__builtin_expect(entry.deferred_count != 0, 0)) send_deferred_signals(entry);
}

// Handed from create_tick_thread to the tick thread, which frees it.
struct kest_thread_tick_args {
  int32_t domain_id;
  st_tick_sleeper* sleeper;
};

// ---- module state --------------------------------------------------------
// The calling thread's record: a thread-local copy of its kest_thread_key
// value, so that the hot paths (blocking sections, yield) read it with one
// TLS load instead of a pthread_getspecific call. The key stays the record's
// published home; set_caller_record writes both, in the record's own thread
// only, so they never differ where that thread can look.
extern __thread kest_thread_t kest_thread_current_record;
inline kest_thread_t caller_record() { return kest_thread_current_record; }
void set_caller_record(kest_thread_t th);
extern kest_thread_table* thread_table;     // max_domains entries, never freed
// Records in domain `dom_id`'s ring, 0 when it has no active record. For
// checks (the tests, the stress driver) made while the ring cannot change.
inline int ring_length(int dom_id) KEST_NO_LOCK_ANALYSIS("read by checks while the ring cannot change") {
  kest_thread_t start = thread_table[dom_id].active_thread;
  if (start == nullptr) return 0;
  int n = 0;
  kest_thread_t th = start;
  do {
    n++;
    th = th->next;
  } while (th != start);
  return n;
}
inline kest_thread_table& entry_of(int dom_id) { return thread_table[dom_id]; }
inline kest_thread_table& caller_entry() { return entry_of(kest_state->id); }
extern std::atomic<bool> threads_initialized;
extern std::atomic<uintptr_t> thread_next_id;
extern kest_scan_roots_hook_fn prev_scan_roots_hook;
extern const kest_custom_operations kest_threadstatus_ops;
// Watches a registered native thread until it ends; its at-thread-end
// function is registered_thread_ends (st_registration.cpp).
extern st_tlskey registered_exit_key;
void registered_thread_ends(void* watched);
// Marks domain 0's first thread with registered_exit_key, so that an end by
// pthread_exit (a return from main ends the process first) counts it out.
void watch_first_thread_end(void);

// ---- steps the library's sources share -----------------------------------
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

// ---- where a thread stands, and the events that tell it -----------------
// Other threads read where a thread stands (its published state,
// kest_thread_state_cell); hooks and statistics hear its events. Both follow
// one walk: every change of a thread's own state is one row of
// thread_changes_table, which names the state the change publishes and the
// events it reports, in their order. The functions below are the only
// writers of a thread's own state and the only reporters of these events.
//
//   change           state published          events reported
//   begins           (stays READY)            STARTED, READY
//   waits            READY                    READY
//   runs             RUNNING                  RESUMED
//   blocks           BLOCKED                  SUSPENDED
//   yields           READY                    SUSPENDED, READY
//   yields_on_tick   READY                    TICK, SUSPENDED, READY
//   ends             ENDED (BY_EXCEPTION)     SUSPENDED, EXITED
//
// A thread's state changes only in its own thread; so do its events, which
// carry its timeline. (The fork child marks the threads it lost, which are
// gone, without a change: they report nothing more.)
enum st_change : uint8_t {
  ST_BEGINS,
  ST_WAITS,
  ST_RUNS,
  ST_BLOCKS,
  ST_YIELDS,
  ST_YIELDS_ON_TICK,
  ST_ENDS,
};

struct st_change_row {
  st_change change;
  int state;      // KEST_THREAD_STATE_*, or 0: the state stays
  int events[3];  // KEST_THREAD_EVENT_*, in order; 0 ends the list
};

inline constexpr st_change_row thread_changes_table[] = {
    {ST_BEGINS, 0, {KEST_THREAD_EVENT_STARTED, KEST_THREAD_EVENT_READY}},
    {ST_WAITS, KEST_THREAD_STATE_READY, {KEST_THREAD_EVENT_READY}},
    {ST_RUNS, KEST_THREAD_STATE_RUNNING, {KEST_THREAD_EVENT_RESUMED}},
    {ST_BLOCKS, KEST_THREAD_STATE_BLOCKED, {KEST_THREAD_EVENT_SUSPENDED}},
    {ST_YIELDS, KEST_THREAD_STATE_READY, {KEST_THREAD_EVENT_SUSPENDED, KEST_THREAD_EVENT_READY}},
    {ST_YIELDS_ON_TICK, KEST_THREAD_STATE_READY,
     {KEST_THREAD_EVENT_TICK, KEST_THREAD_EVENT_SUSPENDED, KEST_THREAD_EVENT_READY}},
    {ST_ENDS, KEST_THREAD_STATE_ENDED, {KEST_THREAD_EVENT_SUSPENDED, KEST_THREAD_EVENT_EXITED}},
};

constexpr bool thread_changes_table_in_order() {
  for (int i = 0; i < (int)(sizeof thread_changes_table / sizeof thread_changes_table[0]); i++)
    if (thread_changes_table[i].change != i) return false;
  return true;
}
static_assert(thread_changes_table_in_order(), "a change's row is found at its own index");
static_assert(thread_changes_table[ST_BLOCKS].events[0] == KEST_THREAD_EVENT_SUSPENDED &&
                  thread_changes_table[ST_ENDS].events[0] == KEST_THREAD_EVENT_SUSPENDED,
              "the changes that give the runtime up report SUSPENDED first (release_reporting_change)");

// Stores `state` in `th`'s published state; `th`'s thread is the caller.
// Relaxed: see kest_thread_state_cell.
inline void publish(kest_thread_t th, int state) { th->state->state.store(state, std::memory_order_relaxed); }

// Publishes the state change `c` gives `th`, whose thread is the caller. A
// thread that ends publishes ENDED_BY_EXCEPTION if its closure raised.
inline void publish_change(kest_thread_t th, st_change c) {
  int state = thread_changes_table[c].state;
  if (state == KEST_THREAD_STATE_ENDED && th->state->raised) state = KEST_THREAD_STATE_ENDED_BY_EXCEPTION;
  if (state != 0) publish(th, state);
}

// Reports the events of change `c` of the calling thread, which `t`
// describes, all at time `at` (callers have seen thread_events_on() set).
void report_change(st_thread_timeline& t, int32_t domain_id, st_change c, uint64_t at);

// Tells the overrun watchdog that `th`'s state is installed (st_watchdog.cpp).
void publish_holder(kest_thread_table& entry, kest_thread_t th);

// ---- live threads (st_live_threads.cpp) ----------------------------------
void count_in_a_thread();
// True for the thread that took the count to 0.
bool count_out_a_thread();
bool only_domain_0_runs();
// Outside the runtime, with the count at 0: returns once a thread counts in,
// or ends the process once only domain 0 runs.
void await_the_end();
void* await_the_end_in_a_thread(void*);
// Fork child: the forking thread is the child's only thread of the library.
void live_threads_restart_in_fork_child(void);

// ---- who may call --------------------------------------------------------
// Requirements below are on the caller's domain: "holds the master lock" is
// KEST_REQUIRES(caller_master_lock, kest_domain_lock). Checking builds (see
// st_checking) check them at run time too: each function declared here with
// such a requirement calls check_holds_master_lock first, or starts with
// kest_thread_check_caller, or (the blocking-section entries) with a
// function that does.
//
// Checking builds: ends the process, naming `who`, unless the caller holds
// its domain's master lock, as the lock's own record of its holder says.
// Nothing in release builds. For primitives whose callers (language code)
// the analysis does not see, it is also where the analysis takes the master
// lock as held.
void check_holds_master_lock(const char* who) KEST_ASSERT_HELD(caller_master_lock, kest_domain_lock);
// The public check every thread operation starts with (kest/threads.h) is
// fatal in every build; from it on the analysis takes the master lock as held.
// Checking builds test the master lock's record of its holder; release
// builds, which keep no such record, the host's record of its domain lock.
extern "C" void kest_thread_check_caller(const char* operation)
    KEST_ASSERT_HELD(caller_master_lock, kest_domain_lock);
// Checking builds: ends the process unless the caller holds neither its
// domain's master lock nor its domain lock (taking the master lock then would
// wait for the caller itself). Nothing in release builds.
void check_holds_no_master_lock(const char* who);
// The primitives that read the caller's record or its domain's entry: the
// caller check, then the record (fatal, naming `operation`, without one).
void check_primitive_caller(const char* operation) KEST_ASSERT_HELD(caller_master_lock, kest_domain_lock);
// The host's blocking-section entry and exit, as the analysis sees them here:
// through the hooks this library installs they give the master lock, and
// with it the domain lock, up and take it back.
void enter_blocking_section(void) KEST_RELEASE(caller_master_lock, kest_domain_lock);
void enter_blocking_section_no_pending(void) KEST_RELEASE(caller_master_lock, kest_domain_lock);
void leave_blocking_section(void) KEST_ACQUIRE(caller_master_lock, kest_domain_lock);

// ---- initialization ------------------------------------------------------
// Runs holding the domain lock (the host's, or the initializing primitive's
// caller's) and returns holding the new master lock too.
void kest_thread_domain_initialize_hook(void) KEST_REQUIRES(kest_domain_lock) KEST_ACQUIRE(caller_master_lock);

// ---- descriptors and termination status (st_descriptors.cpp) -------------
constexpr int KEST_DESCR_ID = 0;       // tagged thread number
constexpr int KEST_DESCR_CLOSURE = 1;  // start closure, unit once started
constexpr int KEST_DESCR_STATUS = 2;   // termination status

inline st_event& threadstatus_event(value wrapper) { return *(st_event*)kest_custom_data(wrapper); }
// The termination status (its st_event) of descriptor `v`, or null when `v` is no
// descriptor: the calls that C code hands a descriptor refuse an integer or
// a string with it, where they would otherwise read it as a block.
st_event descriptor_event(value v);
// "<operation>: not a thread descriptor", raised as InvalidArgument.
[[noreturn]] void refuse_non_descriptor(const char* operation);

void kest_threadstatus_finalize(value wrapper);
int kest_threadstatus_compare(value wrapper1, value wrapper2);
value kest_threadstatus_new(void) KEST_REQUIRES(caller_master_lock, kest_domain_lock);
void kest_threadstatus_terminate(value wrapper);
// The same for the status's st_event, read beforehand: from a thread that
// no longer holds the runtime, whose heap it must not read.
void threadstatus_trigger(st_event e);
// The plain wait, outside the runtime, for the status to be terminated: no
// interrupt, signal or domain stop ends it. The library's join does not take
// it: kest_thread_join waits through kest_thread_wait (st_interrupts.cpp),
// which interrupts and a stopping domain end.
st_retcode kest_threadstatus_wait(value wrapper) KEST_REQUIRES(caller_master_lock, kest_domain_lock);
value kest_thread_new_descriptor(value clos) KEST_REQUIRES(caller_master_lock, kest_domain_lock);
// The same with a number taken already (a registering native thread takes
// its own before it first waits, so that its events carry it).
value kest_thread_new_numbered_descriptor(value clos, uintptr_t number) KEST_REQUIRES(caller_master_lock, kest_domain_lock);
// Gives `th` its descriptor, and with it the number and statistics cell that
// its events use.
void thread_set_descriptor(kest_thread_t th, value descr);
// Fork child (one thread): re-makes the join graph's lock, which a thread of
// the parent may have held.
void join_graph_after_fork(void);

// ---- ring and state switching -------------------------------------------
kest_thread_t kest_thread_new_info(void) KEST_REQUIRES(caller_master_lock, kest_domain_lock);
kest_thread_t thread_alloc_and_add(void) KEST_REQUIRES(caller_master_lock, kest_domain_lock);
void kest_thread_remove_and_free(kest_thread_t th) KEST_REQUIRES(caller_master_lock, kest_domain_lock);
void save_runtime_state(void) KEST_REQUIRES(caller_master_lock, kest_domain_lock);
void restore_runtime_state(kest_thread_t th) KEST_REQUIRES(caller_master_lock, kest_domain_lock);
void kest_thread_scan_roots(scanning_action action, scanning_action_flags fflags, void* fdata,
                            kest_domain_state* domain_state);

// ---- master lock of a domain ---------------------------------------------
// `dom_id` is the caller's domain (the thread is bound to it already).
void thread_lock_acquire(int dom_id) KEST_ACQUIRE(caller_master_lock, kest_domain_lock);
void thread_lock_release(int dom_id) KEST_RELEASE(caller_master_lock, kest_domain_lock);
// The first acquire of a thread made by kest_thread_new, which counted it as
// starting (st_masterlock_expect_starter).
void thread_lock_acquire_first(int dom_id) KEST_ACQUIRE(caller_master_lock, kest_domain_lock);

// Gives domain `domain_id`'s master lock up for the calling thread, which
// `t` describes, reporting change `c` (blocks or ends, whose state is
// published already). SUSPENDED reads the clock and keeps its statistics
// before the release: a domain's histograms are written only by its
// holders, in turns (st_thread_stats.cpp). The hooks hear it after the
// release, and the events that follow it come after the release too. A
// thread that ends leaves its statistics cell alone once the lock is given
// up: the status that holds the cell may be collected then.
void release_reporting_change(st_thread_timeline& t, int32_t domain_id, st_change c)
    KEST_RELEASE(caller_master_lock, kest_domain_lock);
inline void release_with_change(st_thread_timeline& t, int32_t domain_id, st_change c)
    KEST_RELEASE(caller_master_lock, kest_domain_lock) {
  if (__builtin_expect(thread_events_on(), 0)) return release_reporting_change(t, domain_id, c);
  thread_lock_release(domain_id);
}

// ---- blocking sections (st_blocking.cpp) and yielding ---------------------
void kest_thread_enter_blocking_section(void) KEST_RELEASE(caller_master_lock, kest_domain_lock);
void kest_thread_leave_blocking_section(void) KEST_ACQUIRE(caller_master_lock, kest_domain_lock);
void thread_yield(void) KEST_REQUIRES(caller_master_lock, kest_domain_lock);
// The yield a consumed tick request makes: the same, reporting TICK.
void thread_yield_on_tick(void) KEST_REQUIRES(caller_master_lock, kest_domain_lock);

// ---- tick thread (st_tick.cpp) -------------------------------------------
// The name of the environment variable that sets the first switch interval.
constexpr const char* KEST_SWITCH_INTERVAL_VARIABLE = "KEST_THREAD_TICK_MS";
// Takes the switch interval from the environment unless one is set already.
void choose_switch_interval(void);
st_retcode create_tick_thread(void) KEST_REQUIRES(caller_master_lock, kest_domain_lock);
void* kest_thread_tick(void* arg);
// Stops the caller's domain's tick thread, if it runs: the part of cleanup
// that a domain's stop and its last record's leaving do.
void stop_tick_thread(void) KEST_REQUIRES(caller_master_lock, kest_domain_lock);
extern "C" value kest_thread_cleanup(value unit) KEST_REQUIRES(caller_master_lock, kest_domain_lock);

// ---- creation, start and exit (st_lifecycle.cpp) -------------------------
void* kest_thread_start(void* v);
void thread_init_current(kest_thread_t th) KEST_REQUIRES(caller_master_lock, kest_domain_lock);
// Runs the layer above's end hook (kest_thread_set_end_hook) in the ending
// thread; every way a thread ends for the library calls it once.
void run_thread_end_hook(void) KEST_REQUIRES(caller_master_lock, kest_domain_lock);
// Returns having given the master lock up for good.
void thread_detach_from_runtime(void) KEST_RELEASE(caller_master_lock, kest_domain_lock);
// The end of a thread of the library (a language thread's, or a registered
// one's that did not unregister): counts it out, and detaches it; the last
// one of the process (only ever in a fork child) flushes the channels first
// and then ends the process, exit status 0.
void thread_leave_for_good(void) KEST_RELEASE(caller_master_lock, kest_domain_lock);
// The tail of every way out of the runtime for good (a thread's exit, an
// unregistration, a registration refused after its record was made): the
// record is unlinked and freed and the key cleared; the master lock stays
// with the caller.
void drop_caller_record(kest_thread_t th) KEST_REQUIRES(caller_master_lock, kest_domain_lock);

// ---- domain stop (st_domain_stop.cpp) and fork child (st_fork_child.cpp) --
void kest_thread_domain_stop_hook(void) KEST_REQUIRES(caller_master_lock, kest_domain_lock);
// The host's at-fork hook, run in the child of kest_fork: the library's
// steps of the child's rebuild, in the order st_fork_child.cpp states.
void kest_thread_reinitialize(void);
// Makes kest_thread_reinitialize the host's at-fork hook, once.
void install_fork_hook(void);
