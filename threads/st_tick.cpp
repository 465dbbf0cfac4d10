// The switch interval and the tick thread: one per domain that has threads,
// posting a tick request (the host's external-interrupt request) every
// interval so that a thread that never blocks still gives the runtime up to
// its waiters.
#include "st_stubs.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>

#include "st_posix.h"
#include "st_trace.h"
#include "st_watchdog.h"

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
  // Only the first chooser says so; a setting made meanwhile wins. A value
  // asked for and refused is said whether runtime warnings are on or not.
  if (switch_interval_msec.compare_exchange_strong(unset, msec, std::memory_order_relaxed) && ignored) {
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


// ---- switch patience and requests -----------------------------------------
// Relaxed: a lone value, read by each thread as it begins to wait.
std::atomic<uint64_t> st_switch_patience_ns{(uint64_t)KEST_THREAD_SWITCH_PATIENCE_DEFAULT_USEC * 1000u};

int kest_thread_set_switch_patience(int usec) {
  if (usec < 0 || usec > KEST_THREAD_SWITCH_PATIENCE_MAX_USEC) return EINVAL;
  st_switch_patience_ns.store((uint64_t)usec * 1000u, std::memory_order_relaxed);
  return 0;
}

int kest_thread_switch_patience(void) {
  return (int)(st_switch_patience_ns.load(std::memory_order_relaxed) / 1000u);
}

void st_switch_request_post(void) {
  // As the tick posts it: the holder's interrupt hook consumes it (seq_cst
  // compare-and-exchange) and yields, and the yield grants the runtime to
  // the first queued thread. One posted already (by the tick or another
  // asker) is not posted again: its poster interrupts the domain. Only the
  // holder's safepoint flag is raised, not the bt thread woken as the tick
  // does: a thread holds the master lock, and a release that comes first
  // grants it to the asker, so the bt thread never services the domain
  // meanwhile.
  std::atomic<uintptr_t>& requested = kest_state->requested_external_interrupt;
  if (requested.load(std::memory_order_acquire) != 0) return;
  requested.store(1, std::memory_order_release);
  kest_set_action_pending(kest_state);
}

void st_switch_request_withdraw(void) {
  uintptr_t posted = 1;
  // Whoever holds the runtime consumes a posted request once: here the new
  // holder, for whom the switch has happened.
  kest_state->requested_external_interrupt.compare_exchange_strong(posted, 0, std::memory_order_seq_cst);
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
  // The tick thread takes neither the master lock nor the domain lock before
  // it announces itself: waiting here with the master lock held cannot
  // deadlock.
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
  // tick request through.
  st_watchdog watch;
  watchdog_start(watch, domain_id);
  st_tick_sleeper_announce(sleeper);
  for (;;) {
    // Read before every sleep: a new setting applies from the next one.
    const st_timeout interval = st_timeout_of_msec(kest_thread_switch_interval());
    if (st_tick_sleep(sleeper, &interval)) break;
    watchdog_pass(watch, state);
    // Release: the holder's hook consumes it with a seq_cst CAS.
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
  // Before initialization there is no table to find the tick thread in.
  check_primitive_caller("kest_thread_cleanup");
  trace_write_if_tracing();
  stop_tick_thread();
  return kest_unit;
}
