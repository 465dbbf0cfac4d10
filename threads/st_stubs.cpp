// The spine of the thread library over the POSIX layer: the thread table and
// records, who may call, initialization and the hooks installed into the
// host, the ring and state switching, and yielding.
//
// Invariants, per domain D with entry E = thread_table[D]:
// - E.active_thread, the ring through next/prev and E.tick_thread_running /
//   E.tick_thread_id change only in a thread that holds D's master lock (and
//   with it D's domain lock), or during D's set-up, or in a fork child where
//   one thread exists. The collector reads D's ring (through the root-scanning
//   hook, from whichever thread leads the collection) only while D takes part
//   in it: D's domain lock is then held by D's participant (its master
//   lock's holder, or, while nobody holds the master lock, its bt thread:
//   the host's background thread of D, which takes part in collections for
//   D's threads while none of them holds the runtime), and
//   whoever holds D's master lock also holds that domain lock, so the ring
//   stands still during the scan.
// - The state installed in D's domain state record is E.active_thread's; every
//   other record of the ring holds its own parked state.
#include "st_stubs.h"

#include <new>

#include "st_interrupts.h"
#include "st_thread_events.h"
#include "st_trace.h"
#include "st_watchdog.h"

st_tlskey kest_thread_key;
__thread kest_thread_t kest_thread_current_record = nullptr;

kest_thread_table* thread_table = nullptr;
// Written last by initialization (seq_cst): a registering thread that reads it
// true sees the table, the key and domain 0's entry complete.
std::atomic<bool> threads_initialized{false};
// Shared by all domains; numbers are taken by seq_cst fetch-and-add.
std::atomic<uintptr_t> thread_next_id{0};
// Written once by initialization, before the library's hook can be called.
kest_scan_roots_hook_fn prev_scan_roots_hook = nullptr;

namespace {
// The copies KEST_PARKED_STATE_FIELDS names.
template <class To, class From>
void install_field(To& to, From from) {
  to = static_cast<To>(from);
}
void install_root_field(value& to, value from) { kest_modify_generational_global_root(&to, from); }

// Gives `th` the parked state a new language thread starts with.
void start_parked_state(kest_thread_t th) {
#define START_PARKED_FIELD(name, start, install) th->name = start;
  KEST_PARKED_STATE_FIELDS(START_PARKED_FIELD)
#undef START_PARKED_FIELD
}
}  // namespace

// Tells the overrun watchdog that `th`'s state is installed (st_watchdog.cpp).
void publish_holder(kest_thread_table& entry, kest_thread_t th) {
  const int32_t tid = th->state != nullptr ? th->state->native_id.load(std::memory_order_relaxed) : 0;
  entry.holder_card.store(watchdog_card(th->timeline.number, tid), std::memory_order_relaxed);
}

// ---- where a thread stands, and the events that tell it -----------------

void report_change(st_thread_timeline& t, int32_t domain_id, st_change c, uint64_t at) {
  for (int kind : thread_changes_table[c].events)
    if (kind != 0) thread_note(t, domain_id, kind, at);
}

void release_reporting_change(st_thread_timeline& t, int32_t domain_id, st_change c) {
  const st_change_row& row = thread_changes_table[c];
  const uint64_t at = thread_event_clock();
  thread_note_stats(t, domain_id, KEST_THREAD_EVENT_SUSPENDED, at);
  if (c == ST_ENDS) t.stats = nullptr;
  thread_lock_release(domain_id);
  thread_note_hooks(t, domain_id, KEST_THREAD_EVENT_SUSPENDED, at);
  for (int i = 1; i < 3 && row.events[i] != 0; i++) thread_note_hooks(t, domain_id, row.events[i], thread_event_clock());
}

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
  // The caller is domain 0's first thread: only domain 0 runs.
  watch_first_thread_end();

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
  // A reused slot's last holder sent them all as it gave the runtime up.
  entry.deferred_count = 0;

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
  publish_change(th, ST_RUNS);
  th->next = th;
  th->prev = th;
  // The domain state record holds the thread's state: the first save fills
  // the parked fields before any reader looks at more than the roots.
  start_parked_state(th);
  th->memprof = kest_memprof_main_thread(kest_state);
  th->signal_stack = nullptr;

  set_caller_record(th);
  entry.active_thread = th;
  publish_holder(entry, th);
  entry.first_thread = th;
  kest_memprof_enter_thread(th->memprof);
  count_in_a_thread();
  // The domain's first thread begins holding the master lock: its STARTED and
  // READY are reported holding it too.
  if (thread_events_on()) {
    report_change(th->timeline, th->domain_id, ST_BEGINS, thread_event_clock());
    report_change(th->timeline, th->domain_id, ST_RUNS, thread_event_clock());
  }
}

value kest_thread_self(value) {
  check_primitive_caller("Thread.self");
  return caller_entry().active_thread->descr;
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
  start_parked_state(th);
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
  // Into the record, a plain copy: the ring's scan reads it as a root.
#define SAVE_PARKED_FIELD(name, start, install) install_field(th->name, state->name);
  KEST_PARKED_STATE_FIELDS(SAVE_PARKED_FIELD)
#undef SAVE_PARKED_FIELD
}

void restore_runtime_state(kest_thread_t th) {
  check_holds_master_lock("restore_runtime_state");
  kest_domain_state* state = kest_state;
  kest_thread_table& entry = entry_of(state->id);
  entry.active_thread = th;
  publish_holder(entry, th);
#define RESTORE_PARKED_FIELD(name, start, install) install(state->name, th->name);
  KEST_PARKED_STATE_FIELDS(RESTORE_PARKED_FIELD)
#undef RESTORE_PARKED_FIELD
  kest_memprof_enter_thread(th->memprof);
}

void kest_thread_scan_roots(scanning_action action, scanning_action_flags fflags, void* fdata,
                            kest_domain_state* domain_state)
    KEST_NO_LOCK_ANALYSIS("reads the ring of the domain given, which the collection keeps still "
                          "(the invariants above), from whichever thread leads it") {
  // The domain given, not the caller's: one collector visits every domain.
  kest_thread_table& entry = entry_of(domain_state->id);
  // Before anything is finalized (st_deferred_signals.cpp).
  send_deferred_signals_if_any(entry);
  kest_thread_t start = entry.active_thread;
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

// The bt thread's two modes: "in vorn" (vorn is the runtime's own name)
// while some thread of the domain runs language code, and its
// blocking-section mode, in which it services the domain, otherwise.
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

void thread_lock_acquire_first(int dom_id) {
  check_holds_no_master_lock("thread_lock_acquire_first");
  st_masterlock_acquire_first(&entry_of(dom_id).thread_lock);
}

void thread_lock_release(int dom_id) {
  check_holds_master_lock("thread_lock_release");
  kest_thread_table& entry = entry_of(dom_id);
  // Before the release: once the runtime is given up, a collection may free
  // what a deferred signal names (st_deferred_signals.cpp).
  send_deferred_signals_if_any(entry);
  st_masterlock_release(&entry.thread_lock);
}


// ---- yielding ------------------------------------------------------------

namespace {
struct yield_report {
  kest_thread_t th;
  st_change change;  // yields, or yields_on_tick
  bool reporting;
};

// Runs inside the hand-over (st_thread_yield's on_parked): the yielder has
// given the master lock up and nobody has taken it yet.
void report_handed_over(void* arg) {
  const yield_report& r = *(const yield_report*)arg;
  publish_change(r.th, r.change);
  if (r.reporting) report_change(r.th->timeline, r.th->domain_id, r.change, thread_event_clock());
}

// Out of line so that the no-waiter test in thread_yield stays a leaf with no
// register saves: the tick request's hook runs that test every interval.
[[gnu::noinline]] void thread_yield_to_waiter(st_masterlock* m, bool tick)
    KEST_REQUIRES(caller_master_lock, kest_domain_lock) {
  check_holds_master_lock("thread_yield_to_waiter");
  // A thread just made is not waiting yet: a yield waits for it to be, so
  // that it hands the runtime over as it promises. The tick's yields do
  // not: the next tick finds the new thread waiting.
  if (!tick) st_masterlock_await_starters(m);
  save_runtime_state();
  kest_thread_t th = caller_record();
  const bool reporting = thread_events_on();
  yield_report report{th, tick ? ST_YIELDS_ON_TICK : ST_YIELDS, reporting};
  const bool handed_over = st_thread_yield(m, report_handed_over, &report);
  if (handed_over) publish_change(th, ST_RUNS);
  if (reporting && handed_over) {
    report_change(th->timeline, th->domain_id, ST_RUNS, thread_event_clock());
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
  kest_thread_table& entry = caller_entry();
  send_deferred_signals_if_any(entry);
  st_masterlock* m = &entry.thread_lock;
  // Fast path: nobody waits and no thread is starting, so no state is saved
  // and no lock is taken.
  // Starting first: a starter counts as a waiter before it stops counting
  // as starting (st_pthreads.cpp).
  if (st_masterlock_starting(m) == 0 && st_masterlock_waiters(m) == 0) return;
  thread_yield_to_waiter(m, false);
}

void thread_yield_on_tick(void) {
  check_holds_master_lock("thread_yield_on_tick");
  kest_thread_table& entry = caller_entry();
  send_deferred_signals_if_any(entry);
  st_masterlock* m = &entry.thread_lock;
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
