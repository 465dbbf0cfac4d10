// The overrun watchdog, run by each domain's tick thread once per pass.
//
// Protocol.
// - Every thread that installs its state in a domain (restore_runtime_state,
//   which the host counts as a switch: kest_switch_count) also stores its
//   card in the entry's `holder_card`: one word that packs the thread's
//   number and kernel thread id (watchdog_card), relaxed (a lone word that
//   publishes nothing else). That
//   store is all the holder pays; the holder runs nothing of the watch.
// - The tick thread, after each sleep and before it posts its next request,
//   reads without a lock: whether the request it posted last is still
//   posted (the tick request's hook takes it at the holder's first safepoint,
//   whether or not it then yields; the bt thread leaves it), the switch
//   count and the card, and the master lock's waiters. A pass where the
//   request is still posted, the count and card are those of the last pass
//   (nobody took the runtime in between), some thread waits and the runtime
//   is held (`busy`, read under the master lock's mutex, only on such a
//   pass) is one request the holder let pass; KEST_THREAD_OVERRUN_TICKS of them in a row
//   begin an overrun episode. A pass that finds another count or card ends
//   the episode: the holder gave the runtime up.
// - Relaxed loads: each figure is read whole and none orders anything. A
//   stale one delays a detection, or the end of an episode, by a pass.
// - Once per episode: the OVERRUN event goes to the hooks that want it, in
//   the tick thread; while statistics are on, the domain's count goes up
//   (an RMW: the domain's threads add to its other sums meanwhile) and the
//   entry's `overrun_noted` gets the holder's number + 1, for the holder's
//   own count, which the holder adds at its next step (a thread's figures are
//   written by that thread only; st_thread_stats.cpp); and, when the report
//   is on and the
//   holder has held the runtime for its threshold (now or at a later pass),
//   the report line, with the backtrace when asked for. The line is written
//   with write(2), not stdio: a holder stopped inside stdio may hold the
//   stream's lock, and the tick thread must not wait for the holder. With a
//   backtrace, the line is handed with the request to the backtrace thread
//   (st_holder_backtrace.cpp), which writes both: the tick thread neither
//   waits for the holder's answer nor names the frames.
// - The time held is counted from the first pass that found this holder:
//   up to one switch interval less than the truth, never more.
#include "st_watchdog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "st_holder_backtrace.h"
#include "st_posix.h"
#include "st_stubs.h"
#include "st_thread_events.h"

namespace {

// The report's threshold in milliseconds, 0 when off; -1 until chosen (a
// setting or the environment, whichever comes first). Relaxed, as the
// switch interval: a lone value.
std::atomic<int> report_msec{-1};
std::atomic<bool> report_backtrace{false};

constexpr const char* REPORT_PREFIX = "[kest-threads] ";
constexpr const char* BACKTRACE_PREFIX = "[kest-threads]   ";

void write_all(int fd, const char* text, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    len -= (size_t)n;
  }
}

// The thread's name as the OS shows it, printable ASCII only (a name may
// hold anything); "?" when it cannot be read.
void read_thread_name(int32_t tid, char (&name)[32]) {
  snprintf(name, sizeof name, "?");
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/comm", tid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char raw[17];
  ssize_t n = read(fd, raw, 16);
  close(fd);
  if (n <= 0) return;
  int len = 0;
  for (ssize_t i = 0; i < n && raw[i] != '\n'; i++) name[len++] = (raw[i] >= 0x20 && raw[i] < 0x7f) ? raw[i] : '?';
  name[len] = '\0';
}

// False when the report could not be handed on yet (the domain's last
// backtrace is still being written): the next pass tries again. With
// `why_none`, written at once with that line in place of the backtrace.
bool write_report(const st_watchdog& w, uintptr_t number, int32_t tid, uint64_t held_ns, uint64_t waiters,
                  const char* why_none = nullptr) {
  char name[32];
  read_thread_name(tid, name);
  char line[256];
  int len = snprintf(line, sizeof line,
                     "%soverrun in domain %d: thread %lu (%s) has held the runtime for %llu ms while %llu %s\n",
                     REPORT_PREFIX, w.domain_id, (unsigned long)number, name,
                     (unsigned long long)(held_ns / 1000000), (unsigned long long)waiters,
                     waiters == 1 ? "thread waits" : "threads wait");
  if (len <= 0) return true;
  size_t n = (size_t)len < sizeof line ? (size_t)len : sizeof line - 1;
  // With a backtrace the line goes with it, from the backtrace thread: the
  // tick thread does not wait for the holder's answer.
  if (why_none == nullptr && report_backtrace.load(std::memory_order_relaxed))
    return holder_backtrace_post(w.domain_id, tid, line, n, BACKTRACE_PREFIX);
  if (why_none != nullptr) {
    const int more = snprintf(line + n, sizeof line - n, "%s%s\n", BACKTRACE_PREFIX, why_none);
    if (more > 0) n = n + (size_t)more < sizeof line ? n + (size_t)more : sizeof line - 1;
  }
  write_all(STDERR_FILENO, line, n);
  return true;
}

// Whether some thread holds the runtime: not so between a release and the
// moment the woken waiter, or the queued thread the word is granted to,
// takes it, which a loaded machine can stretch over passes (with the same
// count, card and waiters). Read under the master lock's mutex, which the
// tick thread takes only here, holding nothing else.
bool runtime_held(st_masterlock& m) KEST_NO_LOCK_ANALYSIS("reads the word under `lock`, taken right here") {
  st_masterlock_lock_mutex(&m, "kest_thread_tick");
  const bool held = st_masterlock_held_by_a_running_thread(&m);
  st_masterlock_unlock_mutex(&m, "kest_thread_tick");
  return held;
}

void begin_episode(st_watchdog& w, uint64_t now, uint64_t waiters) {
  const uintptr_t number = watchdog_card_number(w.card);
  w.overrunning = true;
  const uint32_t wanted = thread_events_wanted.load(std::memory_order_relaxed);
  kest_thread_table& entry = thread_table[w.domain_id];
  if ((wanted & THREAD_EVENTS_FOR_STATS) != 0) {
    entry.totals.overruns.fetch_add(1, std::memory_order_relaxed);
    entry.overrun_noted.store(number + 1, std::memory_order_relaxed);
  }
  if ((wanted & KEST_THREAD_EVENT_OVERRUN) != 0) {
    const kest_thread_event e{KEST_THREAD_EVENT_OVERRUN, w.domain_id, number, now, now - w.since_ns, waiters};
    thread_events_dispatch(e);
  }
}

}  // namespace

void watchdog_start(st_watchdog& w, int32_t domain_id) {
  w = st_watchdog{};
  w.domain_id = domain_id;
}

void watchdog_pass(st_watchdog& w, kest_domain_state* state) {
  kest_thread_table& entry = thread_table[w.domain_id];
  const uint64_t now = thread_event_clock();
  const bool still_posted = w.posted && state->requested_external_interrupt.load(std::memory_order_relaxed) != 0;
  const uint64_t switches = kest_switch_count(w.domain_id);
  const uint64_t card = entry.holder_card.load(std::memory_order_relaxed);
  const uint64_t waiters = st_masterlock_waiters(&entry.thread_lock);
  w.posted = true;  // the caller posts next
  const int threshold = report_msec.load(std::memory_order_relaxed);
  if (switches != w.switches || card != w.card) {
    // An episode that ended with its report still owed (the domain's last
    // backtrace was being written all along) gets its line now.
    // Held until the last pass that found it so: never more than the truth.
    if (w.overrunning && !w.line_written && threshold > 0 &&
        w.last_seen_ns - w.since_ns >= (uint64_t)threshold * 1000000u)
      write_report(w, watchdog_card_number(w.card), watchdog_card_tid(w.card), w.last_seen_ns - w.since_ns, w.waiters,
                   "(no backtrace: the domain's last one was still being written)");
    w.switches = switches;
    w.card = card;
    w.since_ns = now;
    w.missed = 0;
    w.overrunning = false;
    w.line_written = false;
    return;
  }
  if (!still_posted || waiters == 0 || !runtime_held(entry.thread_lock)) {
    w.missed = 0;
    return;
  }
  if (w.missed < KEST_THREAD_OVERRUN_TICKS) w.missed++;
  if (w.missed < KEST_THREAD_OVERRUN_TICKS) return;
  if (!w.overrunning) begin_episode(w, now, waiters);
  w.waiters = waiters;
  w.last_seen_ns = now;
  if (!w.line_written && threshold > 0 && now - w.since_ns >= (uint64_t)threshold * 1000000u)
    w.line_written = write_report(w, watchdog_card_number(card), watchdog_card_tid(card), now - w.since_ns, waiters);
}

namespace {
// A value asked for in the environment and refused: said whether runtime
// warnings are on or not (initialization reads the variables once). The
// value itself is not echoed: it may hold anything.
void warn_ignored(const char* variable, const char* rule, const char* outcome) {
  fprintf(stderr, "%s%s ignored: %s; %s\n", REPORT_PREFIX, variable, rule, outcome);
  fflush(stderr);
}
}  // namespace

void choose_overrun_report(void) {
  if (report_msec.load(std::memory_order_relaxed) != -1) return;
  int msec = 0;
  bool backtrace = false;
  const char* text = getenv(KEST_OVERRUN_VARIABLE);
  if (text != nullptr) {
    msec = st_msec_of_string(text, KEST_THREAD_OVERRUN_MIN_MSEC, KEST_THREAD_OVERRUN_MAX_MSEC);
    if (msec < 0) {
      char rule[96];
      snprintf(rule, sizeof rule, "not a whole number of milliseconds from %d to %d", KEST_THREAD_OVERRUN_MIN_MSEC,
               KEST_THREAD_OVERRUN_MAX_MSEC);
      warn_ignored(KEST_OVERRUN_VARIABLE, rule, "the overrun report stays off");
      msec = 0;
    }
  }
  if (const char* bt = getenv(KEST_OVERRUN_BACKTRACE_VARIABLE); bt != nullptr && msec > 0) {
    const int on = st_msec_of_string(bt, 0, 1);
    if (on < 0) warn_ignored(KEST_OVERRUN_BACKTRACE_VARIABLE, "not 0 or 1", "reports have no backtrace");
    backtrace = on == 1;
  }
  if (backtrace && holder_backtrace_install() != 0) {
    warn_ignored(KEST_OVERRUN_BACKTRACE_VARIABLE, "the program handles the backtrace's signal itself",
                 "reports have no backtrace");
    backtrace = false;
  }
  int unset = -1;
  // A setting made meanwhile wins.
  if (report_msec.compare_exchange_strong(unset, msec, std::memory_order_relaxed))
    report_backtrace.store(backtrace, std::memory_order_relaxed);
}

int kest_thread_set_overrun_report(int msec, int backtrace) {
  if (msec != 0 && (msec < KEST_THREAD_OVERRUN_MIN_MSEC || msec > KEST_THREAD_OVERRUN_MAX_MSEC)) return EINVAL;
  if (msec != 0 && backtrace != 0) {
    int rc = holder_backtrace_install();
    if (rc != 0) return rc;
  }
  report_backtrace.store(msec != 0 && backtrace != 0, std::memory_order_relaxed);
  report_msec.store(msec, std::memory_order_relaxed);
  return 0;
}

int kest_thread_overrun_report_msec(void) {
  const int msec = report_msec.load(std::memory_order_relaxed);
  return msec < 0 ? 0 : msec;
}

int kest_thread_overrun_backtraces(void) { return report_backtrace.load(std::memory_order_relaxed) ? 1 : 0; }
