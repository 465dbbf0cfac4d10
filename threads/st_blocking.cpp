// The blocking-section hooks the library installs into the host: entering
// parks the caller's state in its record and gives the master lock up;
// leaving takes the master lock back and installs the state again.
#include "st_stubs.h"

#include "st_thread_events.h"

namespace {
// The thread holds the runtime again: what it waited in is over.
void publish_running_again(kest_thread_t th) {
  publish_change(th, ST_RUNS);
  if (th->state->blocked_in.load(std::memory_order_relaxed) != nullptr)
    th->state->blocked_in.store(nullptr, std::memory_order_relaxed);
}

// The leave hook with events on, out of line so that the path without them
// stays short. READY's time is read before the acquire and RESUMED's after
// it (as SUSPENDED's is before the enter hook's release), so that a domain's
// holders' intervals never overlap; READY's hooks run without the master
// lock, RESUMED's holding it.
[[gnu::noinline]] void leave_blocking_section_reporting(kest_thread_t th)
    KEST_ACQUIRE(caller_master_lock, kest_domain_lock) {
  report_change(th->timeline, th->domain_id, ST_WAITS, thread_event_clock());
  thread_lock_acquire(th->domain_id);
  report_change(th->timeline, th->domain_id, ST_RUNS, thread_event_clock());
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
  publish_change(th, ST_BLOCKS);
  save_runtime_state();
  release_with_change(th->timeline, th->domain_id, ST_BLOCKS);
}

void kest_thread_leave_blocking_section(void) {
  kest_thread_t th = caller_record();
  if (__builtin_expect(th == nullptr || !th->outside, 0))
    refuse_crossing("kest_leave_blocking_section", th,
                    "the calling thread is not in a blocking section (each leave follows one enter)");
  th->outside = false;
  publish_change(th, ST_WAITS);
  if (thread_events_on()) return leave_blocking_section_reporting(th);
  // The record's domain: the thread may not have touched the state yet.
  thread_lock_acquire(th->domain_id);
  publish_running_again(th);
  restore_runtime_state(th);
  ask_for_interrupts(th);
}
