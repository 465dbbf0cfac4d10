// The collector: non-moving mark and sweep, stopping every running domain.
//
// Protocol. One collection at a time, guarded by g_stw.mutex. The leader (a
// runtime holder calling kest_collect) marks every domain of the running set
// as expected, takes part for its own domain, publishes the collection's epoch
// in g_stw_active_epoch, raises each other domain's safepoint flag and wakes
// its bt thread. Each expected domain takes part exactly once: through its
// runtime holder at the next safepoint (poll, allocation, blocking-section
// entry), or through its bt thread when nobody holds the runtime. Taking part
// means: holding the domain's lock, record the epoch, count in, and wait.
//
// Phases of an epoch, each announced under g_stw.mutex: a participant signals
// `to_leader` when it arrives and when it posts its sweep; the leader
// broadcasts `to_participants` when the sweep starts and when the epoch ends.
//   1. arrival: participants count in; the leader waits for all of them;
//   2. marking: the leader alone marks from every expected domain's roots and
//      the host's tables, holding g_stw.mutex;
//   3. sweep: the leader sets `sweeping` and lets go of the mutex; every
//      participant (the leader included) sweeps its own domain's block list
//      into its own free lists, without the mutex, and posts a sweep_result.
//      The leader also sweeps the orphans (blocks of domains that stopped).
//      The lists are disjoint and a sweep reads only the blocks of its own
//      list, so the sweeps share nothing but the mark bits the leader wrote
//      before the broadcast (the mutex hand-over orders them);
//   4. finalization: once every result is posted the leader, holding the
//      mutex again, runs the finalizers of the dead custom blocks the sweeps
//      set aside, frees those blocks, then ends the epoch. Finalizers so run
//      exactly once, in the collecting thread, under g_stw.mutex (the domain
//      handle's finalizer unlinks its join record relying on that).
// A participant returns only when the epoch ends, so every domain stays
// stopped until its heap is consistent again.
//
// The running set changes only under g_stw.mutex and never during a
// collection: a starting domain waits for the collection to end (it is not
// counted yet), a stopping domain first takes part. Hence the orphan list,
// which only a stopping domain extends, is the leader's alone while it sweeps
// it without the mutex.
//
// The root-scanning hook, the join-record table and finalizers all run under
// g_stw.mutex.
#include <cstdlib>
#include <vector>

#include "internal.h"
#include "kest/list.h"

std::atomic<uint64_t> g_stw_active_epoch{0};

namespace {

// What one sweep leaves for the leader: dead custom blocks whose finalizer
// must still run (linked through `next`), where the small ones go afterwards,
// and the count of blocks that stay.
struct sweep_result {
  kest_block_prefix* to_finalize = nullptr;
  kest_block_prefix** free_lists = nullptr;  // the owning domain's, or null: back to malloc
  uint64_t live = 0;
  freed_blocks freed;  // checking mode: for the quarantine, instead of reuse
  sweep_result* next = nullptr;  // in g_stw.results
};

struct stw_control {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  // Two conditions, so that no one wakes for news that is not theirs: the
  // leader alone waits for arrivals and posted sweeps; participants and
  // starting domains wait for the sweep phase and the end of the epoch.
  pthread_cond_t to_leader = PTHREAD_COND_INITIALIZER;
  pthread_cond_t to_participants = PTHREAD_COND_INITIALIZER;
  bool in_progress = false;
  uint64_t epoch = 0;  // of the collection in progress, or of the last one
  int expected = 0;
  int arrived = 0;
  bool sweeping = false;            // marking is done: participants sweep
  int swept = 0;                    // participants (not the leader) that posted a result
  sweep_result* results = nullptr;  // posted by participants; each lives in its
                                    // poster's frame until the epoch ends
};
stw_control g_stw;

kest_block_prefix* g_orphans;          // guarded by g_stw.mutex (see the protocol)
domain_join_record* g_join_records;    // guarded by g_stw.mutex
std::vector<value>* g_mark_stack;      // used by the leader only

std::atomic<uint64_t> g_collections{0}, g_live_blocks{0}, g_finalized{0};

void mark_action(void*, value v, value*) {
  if (kest_is_block(v)) g_mark_stack->push_back(v);
}

// Checking mode: a root, or a field of a reachable block, that holds a freed
// block or the fill of one is a value some code failed to keep in a root.
void check_reachable(value v) {
  if (v == KEST_FREED_FILL ||
      (kest_header_of(v) & KEST_FREED_HEADER_MARK) == KEST_FREED_HEADER_MARK)
    kest_fatal_error("collection: a root or a live block holds %#lx, %s "
                     "(a value that was not kept in a root across an allocation)",
                     (unsigned long)v,
                     v == KEST_FREED_FILL ? "read from a block freed earlier" : "a block freed earlier");
}

void drain_mark_stack() {
  while (!g_mark_stack->empty()) {
    value v = g_mark_stack->back();
    g_mark_stack->pop_back();
    if (__builtin_expect(kest_heap_checking != 0, 0)) check_reachable(v);
    kest_header& h = kest_header_of(v);
    if (header_is_marked(h)) continue;
    h = header_marked(h);
    unsigned tag = (unsigned)(h & 0xFF);
    if (tag >= KEST_FIRST_OPAQUE_TAG) continue;
    uintptr_t first = tag == KEST_TAG_CLOSURE ? 1 : 0;  // field 0 of a closure is code
    uintptr_t n = h >> KEST_HEADER_WOSIZE_SHIFT;
    for (uintptr_t i = first; i < n; i++) {
      value f = raw_field(v, i);
      if (kest_is_block(f) && !header_is_marked(kest_header_of(f))) g_mark_stack->push_back(f);
    }
  }
}

void mark_domain_roots(kest_domain_state* d) {
  kest_do_local_roots(mark_action, 0, nullptr, d->local_roots, d->current_stack, d->gc_regs);
  mark_action(nullptr, d->backtrace_last_exn, &d->backtrace_last_exn);
  if (kest_scan_roots_hook_fn hook = kest_scan_roots_hook.load(std::memory_order_acquire))
    hook(mark_action, 0, nullptr, d);
}

// Called with g_stw.mutex held and every expected domain stopped.
void mark_all() {
  if (!g_mark_stack) g_mark_stack = new std::vector<value>();
  for (int i = 0; i < g_domain_slots; i++) {
    kest_domain_state* d = g_domain_states[i];
    if (d->priv->stw_expected) mark_domain_roots(d);
  }
  scan_global_roots(mark_action, nullptr);
  for (domain_join_record* r = g_join_records; r; r = r->next) {
    mark_action(nullptr, r->closure, &r->closure);
    mark_action(nullptr, r->result, &r->result);
  }
  drain_mark_stack();
}

void recycle(kest_block_prefix* b, sweep_result& r) {
  if (kest_heap_checking) return heap_check_mark_freed(b, r.freed);
  kest_block_prefix** free_lists = r.free_lists;
  uintptr_t w = b->header >> KEST_HEADER_WOSIZE_SHIFT;
  if (free_lists && w <= SMALL_BLOCK_WORDS) {
    b->next = free_lists[w];
    free_lists[w] = b;
  } else {
    free(b);
  }
}

// Unmarks the survivors of one list and recycles the dead blocks, setting
// aside those with a finalizer. Touches only the blocks of `*head`.
void sweep_list(kest_block_prefix** head, sweep_result& r) {
  kest_block_prefix** link = head;
  while (kest_block_prefix* b = *link) {
    if (header_is_marked(b->header)) {
      b->header = header_unmarked(b->header);
      r.live++;
      link = &b->next;
      continue;
    }
    *link = b->next;
    value v = value_of_block_prefix(b);
    const kest_custom_operations* ops =
        (b->header & 0xFF) == KEST_TAG_CUSTOM ? (const kest_custom_operations*)raw_field(v, 0) : nullptr;
    if (ops && ops->finalize) {
      b->next = r.to_finalize;
      r.to_finalize = b;
    } else {
      recycle(b, r);
    }
  }
}

// A participant's share of the sweep: its own domain's blocks. The caller
// holds the domain's lock, not g_stw.mutex.
void sweep_own_domain(kest_domain_private* p, sweep_result& r) {
  r.free_lists = p->free_small;
  sweep_list(&p->blocks, r);
  p->words_since_gc = 0;
}

// With g_stw.mutex held, after every sweep: the set-aside blocks' finalizers,
// then the blocks themselves; in the checking mode every block the sweep
// freed then goes to the quarantine. Returns the number finalized.
uint64_t finalize_set_aside(sweep_result& r) {
  uint64_t n = 0;
  while (kest_block_prefix* b = r.to_finalize) {
    r.to_finalize = b->next;
    value v = value_of_block_prefix(b);
    ((const kest_custom_operations*)raw_field(v, 0))->finalize(v);
    n++;
    recycle(b, r);
  }
  heap_check_quarantine(r.freed);
  return n;
}

// With g_stw.mutex held.
bool owes_participation(kest_domain_state* st) {
  return g_stw.in_progress && st->priv->stw_expected &&
         st->priv->participated_epoch.load(std::memory_order_relaxed) != g_stw.epoch;
}

}  // namespace

void stw_participate(kest_domain_state* st) {
  pthread_mutex_lock(&g_stw.mutex);
  if (owes_participation(st)) {
    uint64_t e = g_stw.epoch;
    st->priv->participated_epoch.store(e, std::memory_order_release);
    g_stw.arrived++;
    pthread_cond_signal(&g_stw.to_leader);
    while (g_stw.in_progress && g_stw.epoch == e && !g_stw.sweeping)
      pthread_cond_wait(&g_stw.to_participants, &g_stw.mutex);
    // The epoch cannot end before this domain posts its sweep, so it is
    // still this epoch's sweep phase here.
    sweep_result mine;
    pthread_mutex_unlock(&g_stw.mutex);
    sweep_own_domain(st->priv, mine);
    pthread_mutex_lock(&g_stw.mutex);
    mine.next = g_stw.results;
    g_stw.results = &mine;
    g_stw.swept++;
    pthread_cond_signal(&g_stw.to_leader);
    // `mine` is read by the leader until the epoch ends.
    while (g_stw.in_progress && g_stw.epoch == e) pthread_cond_wait(&g_stw.to_participants, &g_stw.mutex);
  }
  pthread_mutex_unlock(&g_stw.mutex);
}

void kest_collect(void) {
  kest_domain_state* st = state_of_holder("kest_collect");
  pthread_mutex_lock(&g_stw.mutex);
  if (g_stw.in_progress) {
    // Another leader started first; its marking begins only after this
    // domain arrives, so it serves this call too.
    pthread_mutex_unlock(&g_stw.mutex);
    stw_participate(st);
    return;
  }
  if (!st->priv->in_stw_set) {
    pthread_mutex_unlock(&g_stw.mutex);
    kest_fatal_error("kest_collect: the calling domain is not running");
  }
  g_stw.in_progress = true;
  uint64_t e = ++g_stw.epoch;
  g_stw.expected = 0;
  for (int i = 0; i < g_domain_slots; i++) {
    kest_domain_private* p = g_domain_states[i]->priv;
    p->stw_expected = p->in_stw_set;
    if (p->stw_expected) g_stw.expected++;
  }
  st->priv->participated_epoch.store(e, std::memory_order_release);
  g_stw.arrived = 1;
  // Publish the epoch before raising the flags: whoever sees a raised flag
  // and clears it then sees the epoch (release/acquire).
  g_stw_active_epoch.store(e, std::memory_order_release);
  for (int i = 0; i < g_domain_slots; i++) {
    kest_domain_state* d = g_domain_states[i];
    if (d == st || !d->priv->stw_expected) continue;
    raise_interrupt(d);
    bt_wake(d, false);
  }
  while (g_stw.arrived < g_stw.expected) pthread_cond_wait(&g_stw.to_leader, &g_stw.mutex);
  mark_all();

  g_stw.sweeping = true;
  g_stw.swept = 0;
  g_stw.results = nullptr;
  pthread_cond_broadcast(&g_stw.to_participants);
  pthread_mutex_unlock(&g_stw.mutex);
  sweep_result mine, orphans;
  sweep_own_domain(st->priv, mine);
  sweep_list(&g_orphans, orphans);
  pthread_mutex_lock(&g_stw.mutex);
  while (g_stw.swept < g_stw.expected - 1) pthread_cond_wait(&g_stw.to_leader, &g_stw.mutex);

  mine.next = &orphans;
  orphans.next = g_stw.results;
  uint64_t live = 0, finalized = 0;
  for (sweep_result* r = &mine; r; r = r->next) {
    live += r->live;
    finalized += finalize_set_aside(*r);
  }
  g_live_blocks.store(live, std::memory_order_relaxed);
  g_finalized.fetch_add(finalized, std::memory_order_relaxed);
  g_collections.fetch_add(1, std::memory_order_relaxed);

  g_stw.sweeping = false;
  g_stw.results = nullptr;
  for (int i = 0; i < g_domain_slots; i++) g_domain_states[i]->priv->stw_expected = false;
  g_stw_active_epoch.store(0, std::memory_order_release);
  g_stw.in_progress = false;
  pthread_cond_broadcast(&g_stw.to_participants);
  pthread_mutex_unlock(&g_stw.mutex);
}

kest_gc_counters kest_gc_stats(void) {
  return {g_collections.load(std::memory_order_relaxed), g_live_blocks.load(std::memory_order_relaxed),
          g_finalized.load(std::memory_order_relaxed)};
}

void stw_register_domain(kest_domain_state* st) {
  pthread_mutex_lock(&g_stw.mutex);
  while (g_stw.in_progress) pthread_cond_wait(&g_stw.to_participants, &g_stw.mutex);
  st->priv->in_stw_set = true;
  st->priv->stw_expected = false;
  st->priv->participated_epoch.store(g_stw.epoch, std::memory_order_release);
  pthread_mutex_unlock(&g_stw.mutex);
}

void stw_leave_domain(kest_domain_state* st) {
  pthread_mutex_lock(&g_stw.mutex);
  while (owes_participation(st)) {
    pthread_mutex_unlock(&g_stw.mutex);
    stw_participate(st);
    pthread_mutex_lock(&g_stw.mutex);
  }
  kest_domain_private* p = st->priv;
  p->in_stw_set = false;
  // The domain's blocks may still be reachable (its result, shared values):
  // they join the orphans, swept with every collection.
  if (p->blocks) {
    kest_block_prefix* last = p->blocks;
    while (last->next) last = last->next;
    last->next = g_orphans;
    g_orphans = p->blocks;
    p->blocks = nullptr;
  }
  heap_release_free_lists(p);
  pthread_mutex_unlock(&g_stw.mutex);
}

void stw_link_join_record(domain_join_record* r) {
  pthread_mutex_lock(&g_stw.mutex);
  kest_list_push(g_join_records, r);
  pthread_mutex_unlock(&g_stw.mutex);
}

void stw_unlink_join_record_locked(domain_join_record* r) { kest_list_remove(g_join_records, r); }

void stw_unlink_join_record(domain_join_record* r) {
  pthread_mutex_lock(&g_stw.mutex);
  stw_unlink_join_record_locked(r);
  pthread_mutex_unlock(&g_stw.mutex);
}

void stw_reinit_after_fork(void) {
  pthread_mutex_init(&g_stw.mutex, nullptr);
  pthread_cond_init(&g_stw.to_leader, nullptr);
  pthread_cond_init(&g_stw.to_participants, nullptr);
  g_stw.in_progress = false;
  g_stw.sweeping = false;
  g_stw.results = nullptr;
  g_stw_active_epoch.store(0, std::memory_order_relaxed);
  // Only the forking domain runs in the child, and a fork is allowed only
  // once every other domain stopped counting as running: a record not yet
  // marked done belongs to a domain thread that had stored its outcome and was
  // finishing, and that thread does not exist here. Finish it for it.
  domain_join_record* r = g_join_records;
  while (r) {
    domain_join_record* next = r->next;
    if (!r->done) {
      pthread_mutex_init(&r->mutex, nullptr);
      pthread_cond_init(&r->cond, nullptr);
      r->done = true;
      if (r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        stw_unlink_join_record_locked(r);
        delete r;
      }
    }
    r = next;
  }
}
