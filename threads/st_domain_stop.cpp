// A domain that stops while others run: its other threads end first, then
// its first thread's record goes and the slot is left ready for reuse.
#include "st_stubs.h"

#include <stdlib.h>

#include "st_thread_events.h"

namespace {
value join_descriptor(void* descr) { return kest_thread_join(*(value*)descr); }
}  // namespace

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
  // one (release pairs with their acquire under the status's lock, which the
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
  run_thread_end_hook();
  publish_change(entry.active_thread, ST_ENDS);
  kest_threadstatus_terminate(kest_field(entry.active_thread->descr, KEST_DESCR_STATUS));
  // The master lock is never released: the domain's last thread leaves it
  // here, marked held for good, and reports so still holding the domain
  // lock, which the host gives up next.
  if (thread_events_on())
    report_change(entry.active_thread->timeline, entry.active_thread->domain_id, ST_ENDS, thread_event_clock());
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
