// Host-private declarations shared by the files of the runtime.
//
// Lock order of the host (a lock may be taken while holding those to its left;
// merged with the thread library's in docs/design.md):
//   domain lock -> stop-the-world mutex -> bt mutex
//   domain lock -> global-roots mutex, channel-list lock, channel mutexes
// bt mutex and the global-roots mutex are leaves. A thread that holds its
// domain's runtime never waits for a collection to end without taking part in
// it (stw_participate), and never blocks on a host mutex that may be held
// across a blocking section without giving the runtime up (lock_releasing_runtime).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "kest/fault.h"
#include "kest/kest.h"

// ---- heap blocks --------------------------------------------------------
// Each block is allocated on its own and linked into its domain's list. The
// list is touched only by the domain's runtime holder and by the collector
// while every domain is stopped.
struct kest_block_prefix {
  kest_block_prefix* next;
  kest_header header;
};
inline kest_block_prefix* block_prefix_of(value v) { return (kest_block_prefix*)v - 1; }
inline value value_of_block_prefix(kest_block_prefix* p) { return (value)(p + 1); }

enum : kest_header { COLOUR_WHITE = 0, COLOUR_BLACK = 1 };
inline kest_header make_header(uintptr_t wosize, unsigned tag) {
  return ((kest_header)wosize << KEST_HEADER_WOSIZE_SHIFT) | tag;
}
inline bool header_is_marked(kest_header h) { return ((h >> KEST_HEADER_COLOUR_SHIFT) & 3) == COLOUR_BLACK; }
inline kest_header header_marked(kest_header h) { return h | ((kest_header)COLOUR_BLACK << KEST_HEADER_COLOUR_SHIFT); }
inline kest_header header_unmarked(kest_header h) { return h & ~((kest_header)3 << KEST_HEADER_COLOUR_SHIFT); }

// The collector's and the allocator's own field access: no checking-mode test
// (they touch only blocks they know to be live, or dead ones not yet freed).
inline value& raw_field(value v, uintptr_t i) { return ((value*)v)[i]; }

// ---- heap checking mode (heap_check.cpp) ----------------------------------
// The environment variable that turns the mode on (1) or off (0), over the
// parameters' gc_check.
constexpr const char* KEST_GC_CHECK_VARIABLE = "KEST_GC_CHECK";
// Sets kest_heap_checking, at start-up.
void heap_check_init(const kest_runtime_params& params);
// Blocks one sweep freed in the checking mode, oldest first, on their way to
// the quarantine. Not copyable: `newest_link` may point into the object.
struct freed_blocks {
  kest_block_prefix* oldest = nullptr;
  kest_block_prefix** newest_link = &oldest;
  uintptr_t words = 0;
  freed_blocks() = default;
  freed_blocks(const freed_blocks&) = delete;
  freed_blocks& operator=(const freed_blocks&) = delete;
  void clear() {
    oldest = nullptr;
    newest_link = &oldest;
    words = 0;
  }
};
// Marks a dead block freed, fills its fields and appends it to `freed`.
void heap_check_mark_freed(kest_block_prefix* b, freed_blocks& freed);
// Moves `freed` into the quarantine (emptying it), giving the oldest blocks
// beyond its bound back to malloc. The collection leader, under its mutex.
void heap_check_quarantine(freed_blocks& freed);

// ---- memory profiler ----------------------------------------------------
struct kest_memprof_thread {
  std::atomic<uint64_t> words;  // written by the domain's runtime holder only
  uint64_t serial;
  kest_domain_state* domain;
};

// Blocks of up to this many fields are recycled through per-domain free lists.
constexpr uintptr_t SMALL_BLOCK_WORDS = 16;

// ---- per-domain private state -------------------------------------------
struct kest_domain_private {
  int id;

  // Domain lock; its holder records itself in its own held_domain_state.
  pthread_mutex_t domain_lock;

  // bt thread (its mode is the public state's bt_mode; see bt_thread.cpp).
  pthread_mutex_t bt_mutex;
  pthread_cond_t bt_cond;
  bool bt_stop;          // guarded by bt_mutex
  uint64_t bt_wake_seq;  // guarded by bt_mutex: one per kest_interrupt_self
  uint64_t bt_start_seq; // guarded by bt_mutex: bt_wake_seq when the thread was started
  bool bt_running;       // set by the spawner before the domain's thread runs, then owned by it
  bool bt_started;       // guarded by bt_mutex: the bt thread runs its own code (see bt_try_start)
  pthread_t bt_thread;

  // Heap: owned by the runtime holder; walked by the collector. Dead small
  // blocks are kept per size (field count) for reuse by the same domain.
  kest_block_prefix* blocks;
  kest_block_prefix* free_small[SMALL_BLOCK_WORDS + 1];
  uintptr_t words_since_gc;

  // Stop-the-world membership, written under the stop-the-world mutex; the
  // atomics are also read without it for fast checks.
  bool in_stw_set;
  bool stw_expected;                           // a participant of the collection in progress
  std::atomic<uint64_t> participated_epoch;

  // Pending actions (set by kest_set_action_pending).
  std::atomic<int> action_pending;

  // Memory profiler and switch trace.
  kest_memprof_thread* memprof_main;
  kest_memprof_thread* memprof_current;  // runtime holder only
  std::atomic<uint64_t> switch_count;    // written by the runtime holder only
  std::atomic<bool> trace_on;
  pthread_mutex_t trace_mutex;           // guards the ring below
  kest_switch_event* trace;
  size_t trace_capacity, trace_head, trace_count;

  // Slot: guarded by the domains mutex.
  bool slot_in_use;
};

// Binds the calling system thread to `st` (null: to no domain), which it
// does not hold (its safepoint flag changes when it takes the domain lock).
// Every change of a thread's domain goes through it.
void bind_thread(kest_domain_state* st);

// All domain state records, one per slot, made by kest_runtime_init and never
// freed. The array is written once before any other thread exists.
extern kest_domain_state* g_domain_states[KEST_DOMAINS_LIMIT];
extern int g_domain_slots;  // kest_params->max_domains
// What a domain's start allocates (its language stack, if the slot has none
// yet, and its first thread's profiler state), made by whoever starts it so
// that a failure is theirs to report: null, or what could not be made.
const char* make_domain_start_state(kest_domain_state* st);
// Resets the rest of a slot's state for a start; allocates nothing.
void init_domain_state_for_start(kest_domain_state* st);

// ---- stop the world (gc.cpp) --------------------------------------------
// Non-zero while a collection is in progress: its epoch.
extern std::atomic<uint64_t> g_stw_active_epoch;
inline bool stw_needs(kest_domain_state* st) {
  uint64_t e = g_stw_active_epoch.load(std::memory_order_acquire);
  return e != 0 && st->priv->participated_epoch.load(std::memory_order_acquire) != e;
}
// Takes part in the collection in progress, if the domain owes it. `st` is
// the caller's domain (runtime holder or bt thread).
void stw_participate(kest_domain_state* st) KEST_REQUIRES(kest_domain_lock);
// Domain set membership: called by the domain's first thread, holding its lock.
void stw_register_domain(kest_domain_state* st);
void stw_leave_domain(kest_domain_state* st) KEST_REQUIRES(kest_domain_lock);
// Frees a domain's free lists (it stops or forgets its heap).
void heap_release_free_lists(kest_domain_private* p);
// A spawned domain's handle record: its closure and result are roots while it
// is linked in the collector's table (under the stop-the-world mutex).
enum domain_start : int { START_PENDING, START_RUN, START_ABANDONED };
struct domain_join_record {
  pthread_mutex_t mutex;  // guards start, done and joined; cond signals start and done
  pthread_cond_t cond;
  domain_start start;     // the spawner's verdict once the bt thread is started or failed
  bool done;
  bool joined;
  bool raised;      // result is the domain's exception
  value closure;    // written by the spawner before the domain starts
  value result;     // written by the domain's thread while it holds its runtime
  std::atomic<int> refs;  // the handle block and the domain's thread
  int slot;
  domain_join_record* next;
  domain_join_record* prev;
};
void stw_link_join_record(domain_join_record* r);
void stw_unlink_join_record_locked(domain_join_record* r);
void stw_unlink_join_record(domain_join_record* r);
void stw_reinit_after_fork(void);
void domains_reinit_after_fork(void);

// ---- roots (roots.cpp) ----------------------------------------------------
void scan_global_roots(scanning_action action, void* data);
void roots_reinit_after_fork(void);

// ---- bt thread (bt_thread.cpp) ------------------------------------------
// 0, or pthread_create's error (the domain then has no bt thread).
int bt_try_start(kest_domain_state* st);
// Where the runtime cannot go on without one: a failure is fatal.
void bt_start(kest_domain_state* st);
void bt_stop_and_join(kest_domain_state* st);
void bt_wake(kest_domain_state* st, bool external);
void bt_reinit_after_fork(kest_domain_state* st);
// The bt thread's condition variable times its waits on CLOCK_MONOTONIC.
void init_bt_cond(pthread_cond_t* cond);

// ---- interrupts and signals (interrupts.cpp) ----------------------------
void raise_interrupt(kest_domain_state* st);  // async-signal-safe
void signals_reinit_after_fork(void);

// ---- signal watcher (signal_watch.cpp) ------------------------------------
// One call of kest_blocking_call that the ready-made unblocking function may
// cut short: its thread, and its link in the watcher's list of calls to
// signal again (guarded by the watcher's lock).
struct kest_eintr_call {
  pthread_t thread;
  bool linked;
  kest_eintr_call* next;
  kest_eintr_call* prev;
};
// Starts the watcher once (a fatal error if it cannot start).
void signal_watch_start(void);
// From the C handler of a signal: async-signal-safe.
void signal_watch_note_signal(void);
// Around one call: the calling thread, before it gives the runtime up, and
// before it takes the runtime back (no signal is sent again after it).
void eintr_call_prepare(kest_eintr_call* c);
void eintr_call_finish(kest_eintr_call* c);
void signal_watch_reinit_after_fork(void);
// A wait of the host's own (kest_domain_join) in a thread that runs signal
// handlers: the watcher broadcasts `cond` under `mutex` after signals were
// recorded, so that the waiter, which tests kest_check_pending_signals under
// `mutex` before each sleep, takes the runtime back to run them. Linked
// before the waiter takes `mutex` and unlinked after it let it go (the
// watcher takes `mutex` holding the list's lock, a leaf otherwise).
struct host_signal_wait {
  pthread_mutex_t* mutex;
  pthread_cond_t* cond;
  bool linked;
  host_signal_wait* next;
  host_signal_wait* prev;
};
void signal_wait_link(host_signal_wait* w);
void signal_wait_unlink(host_signal_wait* w);

// ---- exceptions (fail.cpp) ----------------------------------------------
struct kest_raise_signal {
  value exn;
};
void exceptions_init(void);  // preallocated exceptions

// ---- channels (channel.cpp) ---------------------------------------------
void channels_reinit_after_fork(void);
// Flushes the channels nobody is using now; never waits for a channel.
void flush_idle_channels(void);
// Locks `m`; if it is busy and the caller holds a runtime, waits for it in a
// blocking section (never running pending actions).
void lock_releasing_runtime(kest_plat_mutex* m) KEST_ACQUIRE(*m);
// The host's mutexes as the lock analysis sees them. Default mutexes, never
// destroyed while in use: lock and unlock do not fail (their results are not
// examined), and a trylock fails only when the mutex is taken.
inline void plat_mutex_lock(kest_plat_mutex* m) KEST_ACQUIRE(*m) KEST_NO_LOCK_ANALYSIS("the primitive") {
  pthread_mutex_lock(m);
}
inline bool plat_mutex_trylock(kest_plat_mutex* m) KEST_TRY_ACQUIRE(true, *m) KEST_NO_LOCK_ANALYSIS("the primitive") {
  return pthread_mutex_trylock(m) == 0;
}
inline void plat_mutex_unlock(kest_plat_mutex* m) KEST_RELEASE(*m) KEST_NO_LOCK_ANALYSIS("the primitive") {
  pthread_mutex_unlock(m);
}

// ---- domain lock (domain_lock.cpp) --------------------------------------
// Fork child only: re-makes the caller's domain's lock in place, unheld.
void reset_domain_lock(void);

// ---- blocking sections (blocking.cpp) -------------------------------------
// A call of the runtime's boundary from a thread with no kest_state: fatal,
// naming `call`.
[[noreturn, gnu::cold]] void outside_every_domain(const char* call);

// ---- who holds the runtime (domain_lock.cpp) ------------------------------
// The calling thread's domain state while it holds that domain's lock, which
// is what holding the domain's runtime means (the thread library's master
// lock holder holds the domain lock too, and so does a bt thread while it
// services the domain); null otherwise: bound to no domain, in a blocking
// section, a registered native thread that has not left its first one, a
// helper thread. Written only by the domain lock's acquire, release and
// fork-child reset, each in its own thread, together with kest_safepoint_flag
// (the domain's flag while held, a flag raised for good otherwise, so that
// kest_poll's one load sends any other thread to the slow path, which
// refuses it). The calls that need the runtime read it where they read
// kest_state before, so that their check is the null test of a load they
// make anyway.
extern __thread kest_domain_state* held_domain_state;
// The safepoint flag of every thread that does not hold a runtime: raised
// for good.
extern const std::atomic<uintptr_t> g_outside_runtime_flag;
// Fatal, naming `call` and the rule: the caller is bound to no domain, or
// does not hold its domain's runtime.
[[noreturn, gnu::cold, gnu::noinline]] void runtime_not_held(const char* call);
// The caller's domain state, for a call that needs the runtime held; the
// lock analysis takes the domain lock as held from here on.
inline kest_domain_state* state_of_holder(const char* call) KEST_ASSERT_HELD(kest_domain_lock) {
  kest_domain_state* st = held_domain_state;
  if (__builtin_expect(st == nullptr, 0)) runtime_not_held(call);
  return st;
}

// ---- misc ---------------------------------------------------------------
// The environment variable that turns runtime warnings on (1) or off (0),
// over the parameters' runtime_warnings.
constexpr const char* KEST_RUNTIME_WARNINGS_VARIABLE = "KEST_RUNTIME_WARNINGS";
// Applies KEST_RUNTIME_WARNINGS to `params` at start-up; any other value of
// it is refused on standard error (it was asked for, so always), once.
void runtime_warnings_init(kest_runtime_params& params);
uintptr_t thread_token(void);  // unique per system thread, never 0
uint64_t monotonic_ns(void);
