// Runtime start-up, domain slots, spawning and joining domains.
//
// Slots: g_domains_mutex guards each slot's slot_in_use. A slot's state record
// is made once and reused: a domain thread resets it before binding to it and
// touches it no more once it has freed the slot.
//
// The spawner claims a slot, makes what the domain's start allocates (a
// language stack for a slot that has none yet, the profiler state), and
// starts the domain's thread, then its bt thread: a failure of any of them is
// the spawn's SystemError. The domain's thread waits for the spawner's verdict (run, or give
// up because the bt thread could not start), then resets and binds its state,
// takes the domain lock, joins the collector's running set, runs the
// domain-initialize hook and the closure (each under a handler), runs the
// stop hook, stores the result, leaves the running set, gives the lock up,
// stops the bt thread, stops counting as running, frees the slot and wakes
// its joiner.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "internal.h"
#include "kest/fault.h"

__thread kest_domain_state* kest_state = nullptr;
__thread const std::atomic<uintptr_t>* kest_safepoint_flag = &g_outside_runtime_flag;

// A thread is bound while it holds no runtime: its safepoint flag stays the
// one of threads outside, until it takes its domain's lock.
void bind_thread(kest_domain_state* st) { kest_state = st; }
std::atomic<int> kest_num_domains_running{0};
kest_domain_state* g_domain_states[KEST_DOMAINS_LIMIT];
int g_domain_slots = 0;

void (*kest_domain_initialize_hook)(void) = [] {};
void (*kest_domain_stop_hook)(void) = [] {};

namespace {

kest_runtime_params g_params = kest_default_params();
pthread_mutex_t g_domains_mutex = PTHREAD_MUTEX_INITIALIZER;
bool g_runtime_started = false;

void make_domain_state(int id) {
  auto* st = new kest_domain_state();
  auto* p = new kest_domain_private();
  st->id = id;
  st->priv = p;
  p->id = id;
  pthread_mutex_init(&p->domain_lock, nullptr);
  pthread_mutex_init(&p->bt_mutex, nullptr);
  init_bt_cond(&p->bt_cond);
  pthread_mutex_init(&p->trace_mutex, nullptr);
  st->backtrace_last_exn = kest_unit;
  g_domain_states[id] = st;
}

// ---- domain handles -------------------------------------------------------

void release_join_record(domain_join_record* r, bool under_stw_mutex) {
  if (r->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (under_stw_mutex) stw_unlink_join_record_locked(r);
  else stw_unlink_join_record(r);
  pthread_mutex_destroy(&r->mutex);
  pthread_cond_destroy(&r->cond);
  delete r;
}

domain_join_record*& handle_record(value handle) { return *(domain_join_record**)kest_custom_data(handle); }

// Runs in the sweep, under the stop-the-world mutex.
void finalize_domain_handle(value handle) {
  if (domain_join_record* r = handle_record(handle)) release_join_record(r, true);
}

const kest_custom_operations g_domain_handle_ops = {
    "_domain", finalize_domain_handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

value run_initialize_hook(void*) {
  kest_domain_initialize_hook();
  return kest_unit;
}
value run_stop_hook(void*) {
  kest_domain_stop_hook();
  return kest_unit;
}

void* domain_main(void* arg) {
  auto* r = (domain_join_record*)arg;
  pthread_mutex_lock(&r->mutex);
  while (r->start == START_PENDING) pthread_cond_wait(&r->cond, &r->mutex);
  const bool abandoned = r->start == START_ABANDONED;
  pthread_mutex_unlock(&r->mutex);
  if (abandoned) {
    // The spawn failed and freed the slot: touch nothing but the record.
    release_join_record(r, false);
    return nullptr;
  }
  kest_domain_state* st = g_domain_states[r->slot];
  init_domain_state_for_start(st);
  bind_thread(st);
  kest_acquire_domain_lock();
  stw_register_domain(st);

  // `outcome` is a value or, when `raised`, the exception itself: exception
  // results are not blocks, so a root holding one would not keep it alive.
  value res = kest_protect(run_initialize_hook, nullptr);
  bool raised = kest_is_exception_result(res);
  value outcome = raised ? kest_exception_of_result(res) : res;
  if (!raised) {
    res = kest_callback_exn(r->closure, kest_unit);
    raised = kest_is_exception_result(res);
    outcome = raised ? kest_exception_of_result(res) : res;
    // The stop hook runs only for a domain that was set up.
    kest_local_roots roots(outcome);
    value stop = kest_protect(run_stop_hook, nullptr);
    if (kest_is_exception_result(stop) && !raised) {
      outcome = kest_exception_of_result(stop);
      raised = true;
    }
  }
  r->raised = raised;
  r->result = outcome;

  stw_leave_domain(st);
  // Give the domain lock up before joining the bt thread: a bt thread that
  // just decided to service the domain waits for that lock, and then finds
  // the mode "in language" and lets it go.
  kest_release_domain_lock();
  bt_stop_and_join(st);
  bind_thread(nullptr);
  kest_num_domains_running.fetch_sub(1, std::memory_order_acq_rel);
  pthread_mutex_lock(&g_domains_mutex);
  st->priv->slot_in_use = false;
  pthread_mutex_unlock(&g_domains_mutex);

  pthread_mutex_lock(&r->mutex);
  r->done = true;
  pthread_cond_broadcast(&r->cond);
  pthread_mutex_unlock(&r->mutex);
  release_join_record(r, false);
  return nullptr;
}

}  // namespace

const kest_runtime_params* kest_params = &g_params;

kest_runtime_params kest_default_params(void) {
  kest_runtime_params p;
  p.max_domains = 16;
  p.init_stack_wsize = 1024;
  p.gc_threshold_words = (uintptr_t)1 << 20;
  p.backtraces = 0;
  p.runtime_warnings = 0;
  p.gc_check = 0;
  return p;
}

const char* make_domain_start_state(kest_domain_state* st) {
  kest_domain_private* p = st->priv;
  if (!st->current_stack) st->current_stack = kest_alloc_main_stack(kest_params->init_stack_wsize);
  if (!st->current_stack) return "cannot allocate the domain's language stack";
  kest_memprof_delete_thread(p->memprof_main);
  p->memprof_main = nullptr;
  p->memprof_current = kest_memprof_main_thread(st);
  if (!p->memprof_current) return "cannot allocate the domain's profiler state";
  return nullptr;
}

// Fresh per-start state; the stack, backtrace buffer and register buckets of
// a reused slot are kept (emptied) for the next domain.
void init_domain_state_for_start(kest_domain_state* st) {
  kest_domain_private* p = st->priv;
  st->current_stack->sp = 0;
  st->exn_handler = nullptr;
  st->c_stack = nullptr;
  st->gc_regs = nullptr;
  st->local_roots = nullptr;
  st->backtrace_pos = 0;
  st->backtrace_active = kest_params->backtraces;
  st->backtrace_last_exn = kest_unit;
  st->requested_external_interrupt.store(0, std::memory_order_relaxed);
  st->trap_sp_off = 0;
  st->trap_barrier_off = 0;
  st->external_raise = nullptr;
  st->interrupt_pending.store(0, std::memory_order_relaxed);
  p->words_since_gc = 0;
  p->action_pending.store(0, std::memory_order_relaxed);
}

void kest_runtime_init(const kest_runtime_params* params)
    KEST_NO_LOCK_ANALYSIS("takes the domain lock through kest_runtime_try_init") {
  switch (kest_runtime_try_init(params)) {
    case 0:
      return;
    case EALREADY:
      kest_fatal_error("kest_runtime_init: the runtime is already initialized");
    default:
      kest_fatal_error("kest_runtime_init: max_domains must be between 1 and %d", KEST_DOMAINS_LIMIT);
  }
}

int kest_runtime_try_init(const kest_runtime_params* params)
    KEST_NO_LOCK_ANALYSIS("returns holding the domain lock when it returns 0") {
  if (g_runtime_started) return EALREADY;
  const kest_runtime_params chosen = params != nullptr ? *params : kest_default_params();
  if (chosen.max_domains < 1 || chosen.max_domains > KEST_DOMAINS_LIMIT) return EINVAL;
  g_runtime_started = true;
  g_params = chosen;
  runtime_warnings_init(g_params);
  if (g_params.init_stack_wsize < 16) g_params.init_stack_wsize = 16;
  if (g_params.gc_threshold_words == 0) g_params.gc_threshold_words = kest_default_params().gc_threshold_words;
  g_domain_slots = g_params.max_domains;
  heap_check_init(g_params);
  for (int i = 0; i < g_domain_slots; i++) make_domain_state(i);

  kest_domain_state* st = g_domain_states[0];
  st->priv->slot_in_use = true;
  if (const char* missing = make_domain_start_state(st)) kest_fatal_error("kest_runtime_init: %s", missing);
  init_domain_state_for_start(st);
  bind_thread(st);
  kest_is_signal_thread = 1;  // domain 0's first thread runs the signal handlers
  kest_acquire_domain_lock();
  kest_num_domains_running.store(1, std::memory_order_release);
  stw_register_domain(st);
  bt_start(st);
  // Started with the runtime, so that the process's helper threads are the
  // same from here on (a signal handler installed later only uses it).
  signal_watch_start();
  exceptions_init();
  return 0;
}

void kest_init_domain_self(int id) {
  if (id < 0 || id >= g_domain_slots) kest_fatal_error("kest_init_domain_self: no domain slot %d", id);
  bind_thread(g_domain_states[id]);
}

value kest_domain_spawn(value clos) {
  state_of_holder("kest_domain_spawn");
  // Refused here: the new domain would call it as code, far from the mistake.
  if (!kest_is_block(clos) || kest_tag_of(clos) != KEST_TAG_CLOSURE)
    kest_invalid_argument("kest_domain_spawn: not a closure");
  kest_local_roots roots(clos);
  value handle = kest_alloc_custom(&g_domain_handle_ops, sizeof(domain_join_record*), 0, 1);
  kest_local_roots handle_root(handle);

  int slot = -1;
  pthread_mutex_lock(&g_domains_mutex);
  for (int i = 0; i < g_domain_slots; i++) {
    if (!g_domain_states[i]->priv->slot_in_use) {
      slot = i;
      g_domain_states[i]->priv->slot_in_use = true;
      break;
    }
  }
  pthread_mutex_unlock(&g_domains_mutex);
  if (slot < 0) {
    char msg[128];
    snprintf(msg, sizeof msg, "kest_domain_spawn: no free domain slot (max_domains is %d)", g_domain_slots);
    kest_failwith(msg);
  }
  // The domain's first thread needs these before it runs anything: made
  // here, so that a failure is this spawn's SystemError and not a fatal error
  // in a thread nobody can report to. The slot is this spawner's (the domain
  // that had it touched it last before it freed the slot, under the mutex).
  if (const char* missing = make_domain_start_state(g_domain_states[slot])) {
    pthread_mutex_lock(&g_domains_mutex);
    g_domain_states[slot]->priv->slot_in_use = false;
    pthread_mutex_unlock(&g_domains_mutex);
    char what[128];
    snprintf(what, sizeof what, "kest_domain_spawn: %s", missing);
    kest_check_error(ENOMEM, what);
  }

  auto* r = new domain_join_record();
  pthread_mutex_init(&r->mutex, nullptr);
  pthread_cond_init(&r->cond, nullptr);
  r->closure = clos;
  r->result = kest_unit;
  r->refs.store(2, std::memory_order_relaxed);
  r->slot = slot;
  stw_link_join_record(r);
  handle_record(handle) = r;

  kest_num_domains_running.fetch_add(1, std::memory_order_acq_rel);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = kest_fault_hit(KEST_FAULT_THREAD) ? EAGAIN : pthread_create(&tid, &attr, domain_main, r);
  pthread_attr_destroy(&attr);
  const bool thread_started = rc == 0;
  const char* what = "kest_domain_spawn";
  // The spawner starts the domain's bt thread, not the domain's thread: a
  // failure to start it is then this spawn's SystemError instead of a fatal
  // error in a thread nobody can report to. It comes second so that a domain
  // thread that cannot start leaves no bt thread to stop; the domain's thread
  // waits for the verdict before it touches its state.
  kest_domain_state* st = g_domain_states[slot];
  if (thread_started) {
    rc = bt_try_start(st);
    if (rc != 0) what = "kest_domain_spawn: cannot start the domain's bt thread";
    pthread_mutex_lock(&r->mutex);
    r->start = rc == 0 ? START_RUN : START_ABANDONED;
    if (rc != 0) r->done = true;  // nothing will run: a join must not wait
    pthread_cond_broadcast(&r->cond);
    pthread_mutex_unlock(&r->mutex);
  }
  if (rc != 0) {
    kest_num_domains_running.fetch_sub(1, std::memory_order_acq_rel);
    pthread_mutex_lock(&g_domains_mutex);
    st->priv->slot_in_use = false;
    pthread_mutex_unlock(&g_domains_mutex);
    if (!thread_started) {
      r->done = true;
      release_join_record(r, false);  // the thread's reference
    }
    kest_check_error(rc, what);
  }
  return handle;
}

value kest_domain_join(value handle) {
  state_of_holder("kest_domain_join");
  // The handle's custom data is read as a join record: any other block's
  // would be followed as one.
  if (!kest_is_block(handle) || kest_tag_of(handle) != KEST_TAG_CUSTOM ||
      kest_custom_ops_of(handle) != &g_domain_handle_ops)
    kest_invalid_argument("kest_domain_join: not a domain handle");
  kest_local_roots roots(handle);
  domain_join_record* r = handle_record(handle);
  pthread_mutex_lock(&r->mutex);
  bool again = r->joined;
  r->joined = true;
  pthread_mutex_unlock(&r->mutex);
  if (again) kest_failwith("kest_domain_join: this domain was already joined");

  // In the thread that runs signal handlers the wait also ends for a signal:
  // the thread takes the runtime back, and the next entry runs the handlers.
  // Where any thread runs them the join waits as any join: one of the
  // domains' other threads gets to a safepoint first.
  const bool for_signals =
      kest_is_signal_thread != 0 && kest_signals_to_any_thread.load(std::memory_order_relaxed) == 0;
  host_signal_wait signal_wait{&r->mutex, &r->cond, false, nullptr, nullptr};
  for (bool done = false; !done;) {
    try {
      kest_enter_blocking_section();
    } catch (...) {
      // A signal handler raised before the wait began (or before it went on):
      // this join did not happen, so a later one may still take the outcome.
      pthread_mutex_lock(&r->mutex);
      r->joined = false;
      pthread_mutex_unlock(&r->mutex);
      throw;
    }
    if (for_signals) signal_wait_link(&signal_wait);
    pthread_mutex_lock(&r->mutex);
    while (!r->done && !(for_signals && kest_check_pending_signals())) pthread_cond_wait(&r->cond, &r->mutex);
    done = r->done;
    pthread_mutex_unlock(&r->mutex);
    if (for_signals) signal_wait_unlink(&signal_wait);
    kest_leave_blocking_section();
  }

  // The joiner takes the outcome over: the record stops rooting it, so it
  // lives exactly as long as the caller keeps it (the domain's thread may
  // still hold the record for a moment after it signalled the end).
  value outcome = r->result;
  r->result = kest_unit;
  if (r->raised) kest_raise(outcome);
  return outcome;
}

void domains_reinit_after_fork(void) {
  pthread_mutex_init(&g_domains_mutex, nullptr);
  // A domain that stopped counting as running may not have freed its slot
  // yet; in the child only the forking domain exists.
  for (int i = 0; i < g_domain_slots; i++)
    if (g_domain_states[i] != kest_state) g_domain_states[i]->priv->slot_in_use = false;
}
