// Statistics of the turn-taking, kept by each thread for itself as it reports
// its steps, and the one place every step passes on its way to the hooks.
#include "st_thread_stats.h"

#include <errno.h>

#include "st_stubs.h"
#include "st_thread_events.h"

std::atomic<bool> stats_keep_histograms{true};

namespace {

// The statistics' periods: odd while they are on, bumped by each switch on
// and each switch off. Steps are reported only while some hook or the
// statistics want events, so a thread's open step can date from before the
// statistics were last turned off; one begun in another period is dropped
// instead of counting the time they were off. One word says both whether
// they are on and since when, so a thread never pairs one with a stale
// other: relaxed, its loads see the switches in their one order.
std::atomic<uint32_t> stats_period{0};
constexpr uint32_t STATS_ON = 1;  // the low bit

bool stats_on(uint32_t period) { return (period & STATS_ON) != 0; }

// Only the cell's own thread writes it: a load and a store, no locked RMW.
void add_own(std::atomic<uint64_t>& figure, uint64_t n) {
  figure.store(figure.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void add_to(st_thread_timeline& t, int32_t domain_id, std::atomic<uint64_t> kest_thread_stats_cell::*figure,
            uint64_t n) {
  if (t.stats != nullptr) add_own(t.stats->*figure, n);
  (thread_table[domain_id].totals.*figure).fetch_add(n, std::memory_order_relaxed);
}

// A thread's own histograms are written by that thread only, and a domain's
// by its threads in turns: every wait ends at a RESUMED, which is reported
// holding the runtime, and every hold at a SUSPENDED whose statistics are
// kept before the runtime is given up (a yield keeps them inside the
// hand-over, where nobody holds the runtime and nobody can take it). The
// master lock's mutex orders one writer's stores before the next one's
// loads, so both take a load and a store, no locked instruction.
void sample(st_thread_timeline& t, int32_t domain_id, st_histogram kest_thread_stats_cell::*which, uint64_t ns) {
  if (!stats_keep_histograms.load(std::memory_order_relaxed)) return;
  if (t.stats != nullptr) st_histogram_add(t.stats->*which, ns);
  st_histogram_add(thread_table[domain_id].totals.*which, ns);
}

// An overrun episode the watchdog found this thread in, counted in the
// thread's own figures at its next step that holds or gives up the runtime
// (st_watchdog.cpp: the watchdog counts the domain's itself).
void take_overrun(st_thread_timeline& t, int32_t domain_id) {
  std::atomic<uintptr_t>& noted = thread_table[domain_id].overrun_noted;
  uintptr_t mine = t.number + 1;
  if (t.stats != nullptr && noted.load(std::memory_order_relaxed) == mine &&
      noted.compare_exchange_strong(mine, 0, std::memory_order_relaxed))
    add_own(t.stats->overruns, 1);
}

void copy_out(const kest_thread_stats_cell& c, kest_thread_stats* out) {
  out->held_ns = c.held_ns.load(std::memory_order_relaxed);
  out->waited_ns = c.waited_ns.load(std::memory_order_relaxed);
  out->acquisitions = c.acquisitions.load(std::memory_order_relaxed);
  out->tick_switches = c.tick_switches.load(std::memory_order_relaxed);
  out->yields = c.yields.load(std::memory_order_relaxed);
  out->interrupts = c.interrupts.load(std::memory_order_relaxed);
  out->overruns = c.overruns.load(std::memory_order_relaxed);
}

}  // namespace

void thread_note(st_thread_timeline& t, int32_t domain_id, int kind, uint64_t at) {
  thread_note_stats(t, domain_id, kind, at);
  thread_note_hooks(t, domain_id, kind, at);
}

void thread_note_stats(st_thread_timeline& t, int32_t domain_id, int kind, uint64_t at) {
  const uint32_t period = stats_period.load(std::memory_order_relaxed);
  if (stats_on(period)) {
    // A step whose start was not seen, or was seen before the statistics
    // were last turned on, adds no time.
    if (t.period != period) {
      t.period = period;
      t.ready_at = 0;
      t.resumed_at = 0;
    }
    switch (kind) {
      case KEST_THREAD_EVENT_READY:
        t.ready_at = at;
        break;
      case KEST_THREAD_EVENT_RESUMED:
        if (t.ready_at != 0 && at >= t.ready_at) {
          add_to(t, domain_id, &kest_thread_stats_cell::waited_ns, at - t.ready_at);
          sample(t, domain_id, &kest_thread_stats_cell::waits, at - t.ready_at);
        }
        add_to(t, domain_id, &kest_thread_stats_cell::acquisitions, 1);
        t.ready_at = 0;
        t.resumed_at = at;
        take_overrun(t, domain_id);
        break;
      case KEST_THREAD_EVENT_SUSPENDED:
        if (t.resumed_at != 0 && at >= t.resumed_at) {
          add_to(t, domain_id, &kest_thread_stats_cell::held_ns, at - t.resumed_at);
          sample(t, domain_id, &kest_thread_stats_cell::holds, at - t.resumed_at);
        }
        t.resumed_at = 0;
        take_overrun(t, domain_id);
        break;
      case KEST_THREAD_EVENT_TICK:
        add_to(t, domain_id, &kest_thread_stats_cell::tick_switches, 1);
        break;
      default:
        break;
    }
  } else {
    t.ready_at = 0;
    t.resumed_at = 0;
  }
}

void thread_note_hooks(const st_thread_timeline& t, int32_t domain_id, int kind, uint64_t at) {
  if ((thread_events_wanted.load(std::memory_order_relaxed) & (uint32_t)kind) == 0) return;
  const kest_thread_event e{kind, domain_id, t.number, at, 0, 0};
  thread_events_dispatch(e);
}

void thread_note_yield(st_thread_timeline& t, int32_t domain_id) {
  if (stats_on(stats_period.load(std::memory_order_relaxed)))
    add_to(t, domain_id, &kest_thread_stats_cell::yields, 1);
}

void thread_stats_switch_locked(bool on) {
  const uint32_t period = stats_period.load(std::memory_order_relaxed);
  // Turning them on while they are on starts no new period: the steps under
  // way were seen whole.
  if (stats_on(period) != on) stats_period.store(period + 1, std::memory_order_relaxed);
  if (on) thread_events_wanted.fetch_or(THREAD_EVENTS_FOR_STATS, std::memory_order_relaxed);
  else thread_events_wanted.fetch_and(~THREAD_EVENTS_FOR_STATS, std::memory_order_relaxed);
}

void thread_stats_reset_domain(int32_t domain_id) {
  kest_thread_stats_cell& c = thread_table[domain_id].totals;
  for (std::atomic<uint64_t>* figure :
       {&c.held_ns, &c.waited_ns, &c.acquisitions, &c.tick_switches, &c.yields, &c.interrupts, &c.overruns})
    figure->store(0, std::memory_order_relaxed);
  st_histogram_clear(c.waits);
  st_histogram_clear(c.holds);
  thread_table[domain_id].overrun_noted.store(0, std::memory_order_relaxed);
}

void thread_note_interrupt(st_thread_timeline& t, int32_t domain_id) {
  // Counted whether statistics are on or not: an interrupt is rare, and a
  // count that missed some would not tell a lost one from one not counted.
  add_to(t, domain_id, &kest_thread_stats_cell::interrupts, 1);
  if ((thread_events_wanted.load(std::memory_order_relaxed) & KEST_THREAD_EVENT_INTERRUPTED) != 0)
    thread_note_hooks(t, domain_id, KEST_THREAD_EVENT_INTERRUPTED, thread_event_clock());
}

void kest_thread_enable_stats(int on) { thread_events_want_stats(on != 0); }

int kest_thread_get_stats(value descr, kest_thread_stats* out) {
  st_event e = descriptor_event(descr);
  if (out == nullptr || e == nullptr) return EINVAL;
  copy_out(e->stats, out);
  return 0;
}

namespace {
bool is_domain_slot(int domain_id) {
  return threads_initialized.load(std::memory_order_seq_cst) && domain_id >= 0 &&
         domain_id < kest_params->max_domains;
}
}  // namespace

int kest_thread_get_domain_stats(int domain_id, kest_thread_domain_stats* out) {
  if (out == nullptr || !is_domain_slot(domain_id)) return EINVAL;
  kest_thread_table& entry = thread_table[domain_id];
  copy_out(entry.totals, &out->totals);
  // The master lock of a slot never set up is zero: no waiters.
  out->waiters = st_masterlock_waiters(&entry.thread_lock);
  return 0;
}

namespace {
int thread_histogram(value descr, st_histogram kest_thread_stats_cell::*which, kest_thread_histogram* out) {
  st_event e = descriptor_event(descr);
  if (out == nullptr || e == nullptr) return EINVAL;
  st_histogram_copy_out(e->stats.*which, out);
  return 0;
}

int domain_histogram(int domain_id, st_histogram kest_thread_stats_cell::*which, kest_thread_histogram* out) {
  if (out == nullptr || !is_domain_slot(domain_id)) return EINVAL;
  st_histogram_copy_out(thread_table[domain_id].totals.*which, out);
  return 0;
}
}  // namespace

int kest_thread_get_wait_histogram(value th, kest_thread_histogram* out) {
  return thread_histogram(th, &kest_thread_stats_cell::waits, out);
}

int kest_thread_get_hold_histogram(value th, kest_thread_histogram* out) {
  return thread_histogram(th, &kest_thread_stats_cell::holds, out);
}

int kest_thread_get_domain_wait_histogram(int domain_id, kest_thread_histogram* out) {
  return domain_histogram(domain_id, &kest_thread_stats_cell::waits, out);
}

int kest_thread_get_domain_hold_histogram(int domain_id, kest_thread_histogram* out) {
  return domain_histogram(domain_id, &kest_thread_stats_cell::holds, out);
}
