// The overrun watchdog: which holders it finds (one that lets tick requests
// pass while others wait) and which it does not, what each episode gives
// (one event, one count, one report line, a backtrace that names the
// spinning function), and the report's settings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "events_timeline.h"
#include "kest/io.h"
#include "st_holder_backtrace.h"
#include "st_watchdog.h"
#include "thread_test_support.h"

using namespace std::chrono;

// Native code that holds the runtime and never reaches a safepoint, until
// `done` says so. Exported (the test is linked with its symbols exported),
// so that a backtrace can name it.
extern "C" [[gnu::noinline]] void kest_test_overrun_spin(bool (*done)()) {
  while (!done()) __asm__ volatile("" ::: "memory");
}

// The same, calling nothing in any build (the builtin is no call even
// unoptimized): a signal finds it in its own frame.
extern "C" [[gnu::noinline]] void kest_test_overrun_spin_on(const bool* done) {
  while (!__atomic_load_n(done, __ATOMIC_RELAXED)) __asm__ volatile("" ::: "memory");
}

namespace {

using kt::ThreadsTest;

// Standard error sent to a file while it lives, readable meanwhile.
class stderr_to_file {
 public:
  stderr_to_file() {
    char name[] = "/tmp/kest-watchdog-XXXXXX";
    fd_ = mkstemp(name);
    unlink(name);
    saved_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  ~stderr_to_file() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fd_);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, (size_t)n);
    return out;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

using kt::stats_of;
uint64_t domain0_overruns() { return kt::domain0_sums().overruns; }

// The fixture of every case: a holder that runs `hold` with the runtime and
// a second thread that, with `waiter`, keeps waiting for it all along (its
// loop of blocking sections leaves each one waiting while the holder holds).
// The caller joins the holder, outside the runtime meanwhile.
// A slow build's main thread may overrun too, while it starts the two: the
// cases count the holder's overruns only.
std::atomic<bool> holder_done{false};
std::atomic<uintptr_t> holder_number{UINTPTR_MAX};
std::atomic<int> overruns_seen{0};  // the holder's
const stderr_to_file* report = nullptr;
std::string report_until;  // with a report: also spin until it holds this

void count_overrun(const kest_thread_event* e, void*) {
  if (e->thread_number == holder_number.load()) overruns_seen++;
}

struct run_result {
  int holder_number;
  kest_thread_stats holder_stats;
  std::vector<kt::recorded_event> events;
};

run_result run_holder(const std::function<void()>& hold, bool waiter) {
  holder_done = false;
  holder_number = UINTPTR_MAX;
  overruns_seen = 0;
  kt::timeline_recorder recorder;
  kest_thread_event_hook_t counter = kest_thread_add_event_hook(count_overrun, KEST_THREAD_EVENT_OVERRUN, nullptr);
  value h = kest_unit, w = kest_unit;
  kest_local_roots roots(h, w);
  h = kt::spawn([hold] {
    holder_number = (uintptr_t)kt::thread_number(kest_thread_self(kest_unit));
    kest_set_current_thread_name(kest_alloc_string("spinner"));
    hold();
    holder_done = true;
  });
  if (waiter)
    w = kt::spawn([] {
      while (!holder_done.load()) {
        kest_blocking_section section;
      }
    });
  kt::join(h);
  if (waiter) kt::join(w);
  kest_thread_remove_event_hook(counter);
  kt::wait_in_runtime([&] { return recorder.seen(KEST_THREAD_EVENT_EXITED) >= (waiter ? 2 : 1); });
  recorder.stop();
  return {kt::thread_number(h), stats_of(h), recorder.events()};
}

// Spins in kest_test_overrun_spin until `n` overruns were reported (and the
// report, if any, says what is awaited), then for `extra` more.
void spin_through_overruns(int n, nanoseconds extra) {
  static int wanted;
  static steady_clock::time_point deadline, extra_until;
  static nanoseconds extra_time;
  wanted = n;
  extra_time = extra;
  deadline = steady_clock::now() + kt::DEADLINE;
  extra_until = steady_clock::time_point::max();
  kest_test_overrun_spin([] {
    const auto now = steady_clock::now();
    if (now > deadline) return true;
    if (extra_until == steady_clock::time_point::max()) {
      const bool reported = report == nullptr || occurrences(report->text(), report_until) >= wanted;
      if (overruns_seen.load() >= wanted && reported) extra_until = now + extra_time;
      return false;
    }
    return now >= extra_until;
  });
}

void spin_natively_for(nanoseconds d) {
  static steady_clock::time_point end;
  end = steady_clock::now() + d;
  kest_test_overrun_spin([] { return steady_clock::now() >= end; });
}

int overruns_of(const run_result& r) {
  int n = 0;
  for (const kt::recorded_event& e : kt::of_thread(r.events, (uintptr_t)r.holder_number))
    n += e.kind == KEST_THREAD_EVENT_OVERRUN;
  return n;
}

// The holder's part of the report: its lines and the backtrace lines after
// them. (On a loaded machine the main thread, or the waiter, may overrun
// too: their reports are left out.)
std::string holders_part(const std::string& text) {
  std::string out;
  bool holders = false;
  for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
    nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at + 1);
    if (line.find(" has held the runtime ") != std::string::npos) holders = line.find("(spinner)") != std::string::npos;
    if (holders) out += line;
  }
  return out;
}

// One overrun, from a holder that spins natively while another thread
// waits: one event however long the spin goes on, naming the holder and its
// domain, within the holder's turn at the runtime, counted once in the
// holder's statistics and its domain's.
TEST_F(ThreadsTest, NativeSpinWhileAnotherWaitsIsOneOverrun) {
  ASSERT_EQ(kest_thread_set_switch_interval(5), 0);
  kest_thread_enable_stats(1);
  const uint64_t domain_before = domain0_overruns();
  // Ten more intervals after the first event: more passes, no more events.
  const run_result r = run_holder([] { spin_through_overruns(1, milliseconds(50)); }, true);
  kest_thread_enable_stats(0);
  ASSERT_EQ(overruns_of(r), 1);
  EXPECT_EQ(r.holder_stats.overruns, 1u);
  // The domain counts every thread's: the holder's, and the main thread's if
  // it overran.
  int all = 0;
  for (const kt::recorded_event& e : r.events) all += e.kind == KEST_THREAD_EVENT_OVERRUN;
  EXPECT_EQ(domain0_overruns() - domain_before, (uint64_t)all);
  uint64_t resumed = 0;
  for (const kt::recorded_event& e : kt::of_thread(r.events, (uintptr_t)r.holder_number)) {
    if (e.kind == KEST_THREAD_EVENT_RESUMED) resumed = e.at;
    if (e.kind != KEST_THREAD_EVENT_OVERRUN) continue;
    EXPECT_EQ(e.domain, 0);
    EXPECT_EQ(e.waiters, 1u);
    EXPECT_GT(e.held_ns, 0u);
    EXPECT_GT(resumed, 0u) << "OVERRUN before the holder took the runtime";
    EXPECT_LE(e.held_ns, e.at - resumed);  // counted from a pass that found it holding
    EXPECT_FALSE(e.holding) << "delivered in the holder, which is busy";
  }
  EXPECT_EQ(kt::timeline_violation(r.events, {}), "");
}

// No overrun: the same spin with nobody waiting, and a holder that reaches a
// safepoint all along (it yields at each tick) while another waits.
TEST_F(ThreadsTest, NoOverrunWithoutAWaiterOrFromAHolderThatYieldsAtTicks) {
  static constexpr milliseconds INTERVAL(50);
  ASSERT_EQ(kest_thread_set_switch_interval((int)INTERVAL.count()), 0);
  kest_thread_enable_stats(1);
  // The longest the polling holder went between two polls: a loaded machine
  // that deschedules it for two intervals makes it overrun for real.
  static nanoseconds longest_gap;
  longest_gap = nanoseconds(0);
  const struct {
    const char* name;
    std::function<void()> hold;
    bool waiter;
  } cases[] = {
      {"spin, nobody waiting", [] { spin_natively_for(6 * INTERVAL); }, false},
      {"yields at each tick",
       [] {
         const auto end = steady_clock::now() + 6 * INTERVAL;
         for (auto last = steady_clock::now(), now = last; now < end; last = now) {
           kest_poll();
           now = steady_clock::now();
           longest_gap = std::max(longest_gap, nanoseconds(now - last));
         }
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const run_result r = run_holder(c.hold, c.waiter);
    if (c.waiter && longest_gap >= INTERVAL) continue;  // stalled: no verdict
    EXPECT_EQ(overruns_of(r), 0);
    EXPECT_EQ(r.holder_stats.overruns, 0u);
  }
  kest_thread_enable_stats(0);
}

// With the report on: one line per episode (not per tick), naming the
// domain, the thread's number and name, the time held and the waiters.
TEST_F(ThreadsTest, ReportWritesOneLinePerEpisode) {
  ASSERT_EQ(kest_thread_set_switch_interval(5), 0);
  ASSERT_EQ(kest_thread_set_overrun_report(1, 0), 0);
  std::string text;
  int holder = -1;
  {
    stderr_to_file capture;
    report = &capture;
    report_until = "(spinner) has held the runtime";
    const run_result r = run_holder(
        [] {
          spin_through_overruns(1, milliseconds(50));
          {
            kest_blocking_section section;  // ends the episode: the waiter runs
          }
          spin_through_overruns(2, milliseconds(50));
        },
        true);
    report = nullptr;
    text = holders_part(capture.text());
    holder = r.holder_number;
    EXPECT_EQ(overruns_of(r), 2);
  }
  ASSERT_EQ(kest_thread_set_overrun_report(0, 0), 0);
  EXPECT_EQ(occurrences(text, "\n"), 2) << text;
  const std::string named =
      "[kest-threads] overrun in domain 0: thread " + std::to_string(holder) + " (spinner) has held the runtime for ";
  EXPECT_EQ(occurrences(text, named), 2) << text;
  EXPECT_EQ(occurrences(text, " ms while 1 thread waits\n"), 2) << text;
}

// With backtraces on, the line is followed by the holder's native
// backtrace, which names the function it spins in.
TEST_F(ThreadsTest, ReportBacktraceNamesTheSpinningFunction) {
  ASSERT_EQ(kest_thread_set_switch_interval(5), 0);
  ASSERT_EQ(kest_thread_set_overrun_report(1, 1), 0);
  EXPECT_EQ(kest_thread_overrun_backtraces(), 1);
  std::string text;
  {
    stderr_to_file capture;
#ifdef KEST_TEST_TSAN
    // ThreadSanitizer delivers a signal at the thread's next intercepted
    // call, inside the C library, whose frames keep no frame pointer: the
    // spin makes such calls, and the walk stops in the C library.
    report = &capture;
    report_until = "[kest-threads]   #0 0x";
    run_holder([] { spin_through_overruns(1, milliseconds(0)); }, true);
    report = nullptr;
#else
    // The spin calls nothing, so the signal finds it in its own frame; a
    // plain thread stops it once the report is out.
    static bool stop;  // accessed with atomic builtins only
    __atomic_store_n(&stop, false, __ATOMIC_RELAXED);
    std::thread watcher([&capture] {
      const auto end = steady_clock::now() + kt::DEADLINE;
      while (steady_clock::now() < end) {
        const std::string t = capture.text();
        if (t.find("kest_test_overrun_spin") != std::string::npos || t.find("no backtrace") != std::string::npos)
          break;
        std::this_thread::sleep_for(milliseconds(1));
      }
      __atomic_store_n(&stop, true, __ATOMIC_RELAXED);
    });
    run_holder([] { kest_test_overrun_spin_on(&stop); }, true);
    watcher.join();
#endif
    text = holders_part(capture.text());
  }
  ASSERT_EQ(kest_thread_set_overrun_report(0, 0), 0);
  EXPECT_EQ(occurrences(text, "has held the runtime for "), 1) << text;
  EXPECT_NE(text.find("[kest-threads]   #0 0x"), std::string::npos) << text;
#ifndef KEST_TEST_TSAN
  EXPECT_NE(text.find("kest_test_overrun_spin_on+0x"), std::string::npos) << text;
#endif
  EXPECT_EQ(text.find("no backtrace"), std::string::npos) << text;
}

// A holder that blocks the backtrace's signal cannot answer: the report says
// so, in bounded time, and a late delivery (once it unblocks) does nothing.
TEST_F(ThreadsTest, ReportSaysWhenTheHolderCannotAnswer) {
  ASSERT_EQ(kest_thread_set_switch_interval(5), 0);
  ASSERT_EQ(kest_thread_set_overrun_report(1, 1), 0);
  std::string text;
  {
    stderr_to_file capture;
    report = &capture;
    report_until = "(no backtrace: ";
    run_holder(
        [] {
          sigset_t mask, old;
          sigemptyset(&mask);
          sigaddset(&mask, SIGRTMIN + HOLDER_BACKTRACE_SIGNAL_OFFSET);
          pthread_sigmask(SIG_BLOCK, &mask, &old);
          spin_through_overruns(1, milliseconds(0));
          pthread_sigmask(SIG_SETMASK, &old, nullptr);  // the pending signal arrives now
        },
        true);
    report = nullptr;
    text = holders_part(capture.text());
  }
  ASSERT_EQ(kest_thread_set_overrun_report(0, 0), 0);
  EXPECT_NE(text.find("(no backtrace: the thread did not answer"), std::string::npos) << text;
  EXPECT_EQ(text.find("#0"), std::string::npos) << text;
}

// ---- the backtrace off the tick thread's path --------------------------

// The holder's side while its backtrace is asked for: the signal blocked,
// so that the answer never comes and the request stays in flight for the
// whole wait.
struct signal_blocked {
  sigset_t old;
  signal_blocked() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGRTMIN + HOLDER_BACKTRACE_SIGNAL_OFFSET);
    pthread_sigmask(SIG_BLOCK, &mask, &old);
  }
  ~signal_blocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }  // a pending signal arrives now
};

// While the backtrace thread waits for a holder that cannot answer, the
// domain's tick thread keeps its interval: the holder, taking each of the
// tick's requests itself from its overrun on, sees them come again and again
// before the report does.
TEST_F(ThreadsTest, TickKeepsItsIntervalWhileTheBacktraceIsAwaited) {
  ASSERT_EQ(kest_thread_set_switch_interval(5), 0);
  ASSERT_EQ(kest_thread_set_overrun_report(1, 1), 0);
  static const stderr_to_file* capture_seen;
  static int requests;
  requests = 0;
  {
    stderr_to_file capture;
    capture_seen = &capture;
    run_holder(
        [] {
          signal_blocked blocked;
          spin_through_overruns(1, milliseconds(0));  // the request is posted with the episode's event
          const auto end = steady_clock::now() + kt::DEADLINE;
          while (holders_part(capture_seen->text()).find("(no backtrace: ") == std::string::npos &&
                 steady_clock::now() < end)
            requests += kest_state->requested_external_interrupt.exchange(0) != 0;
        },
        true);
  }
  ASSERT_EQ(kest_thread_set_overrun_report(0, 0), 0);
  // The wait lasts 40 intervals; a tick thread held in it posts none, and
  // the one it posted last may still be there.
  EXPECT_GE(requests, 3) << "tick requests while the backtrace was awaited";
}

// Several domains overrun at once, each holder unable to answer until every
// report is out: every domain's report gets its own request and its own
// answer, none skipped for another's.
constexpr int DOMAINS = 4;
int32_t domain_of_holder[DOMAINS];
const stderr_to_file* many_capture;

bool every_report_out() { return occurrences(many_capture->text(), "(no backtrace: ") >= DOMAINS; }
// Holders that have made every allocation of theirs: a collection needs
// every domain at a safepoint, so none spins without one before all have.
std::atomic<int> holders_ready{0};

value overrun_in_own_domain(int k) {
  domain_of_holder[k] = kest_state->id;
  static std::atomic<int> done_count{0};
  static std::atomic<bool> done[DOMAINS];
  done[k] = false;
  value h = kest_unit, w = kest_unit;
  kest_local_roots roots(h, w);
  h = kt::spawn([k] {
    const std::string name = "spinner-" + std::to_string(k);
    kest_set_current_thread_name(kest_alloc_string(name.c_str()));
    holders_ready++;
    while (holders_ready.load() < DOMAINS) kest_poll();
    {
      // Handing the runtime on ends an episode that a stall may have begun,
      // so that the one below is reported on its own.
      kest_blocking_section section;
    }
    {
      signal_blocked blocked;
      const auto end = steady_clock::now() + kt::DEADLINE;
      while (!every_report_out() && steady_clock::now() < end) kest_test_overrun_spin([] { return true; });
    }
    done[k] = true;
    done_count++;
  });
  w = kt::spawn([k] {
    while (!done[k].load()) {
      kest_blocking_section section;
    }
  });
  kt::join(h);
  kt::join(w);
  return kest_unit;
}

TEST_F(ThreadsTest, DomainsOverrunningAtOnceEachGetTheirOwnBacktraceRequest) {
  ASSERT_EQ(kest_thread_set_switch_interval(5), 0);
  ASSERT_EQ(kest_thread_set_overrun_report(1, 1), 0);
  std::string text;
  holders_ready = 0;
  {
    stderr_to_file capture;
    many_capture = &capture;
    value handles = kest_alloc(DOMAINS, 0);
    kest_local_roots roots(handles);
    for (int k = 0; k < DOMAINS; k++)
      kest_modify(&kest_field(handles, k), kest_domain_spawn(kt::closure_of([k] { overrun_in_own_domain(k); })));
    for (int k = 0; k < DOMAINS; k++) kest_domain_join(kest_field(handles, k));
    text = capture.text();
  }
  ASSERT_EQ(kest_thread_set_overrun_report(0, 0), 0);
  EXPECT_EQ(text.find("another"), std::string::npos) << text;
  // A domain's first thread, overrunning as it starts the two, may leave
  // its report in flight when its holder's comes: no verdict then.
  if (text.find("still being written") != std::string::npos) GTEST_SKIP() << "a domain overran twice at once";
  // Each holder's report from the time it blocked the signal: its line, in
  // its domain, then at once its own answer. (On a loaded machine a holder
  // stalled before, or a domain's first thread starting the two, may have
  // overrun too, and answered.)
  const std::string answer = "[kest-threads]   (no backtrace: the thread did not answer; it may block the signal)\n";
  for (int k = 0; k < DOMAINS; k++) {
    SCOPED_TRACE(k);
    const std::string line = "[kest-threads] overrun in domain " + std::to_string(domain_of_holder[k]) + ": thread ";
    int unanswered = 0;
    for (size_t at = text.find("(spinner-" + std::to_string(k) + ") has held the runtime"); at != std::string::npos;
         at = text.find("(spinner-" + std::to_string(k) + ") has held the runtime", at + 1)) {
      const size_t begin = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
      const size_t next = text.find('\n', at);
      ASSERT_NE(next, std::string::npos);
      EXPECT_EQ(text.compare(begin, line.size(), line), 0) << text;
      unanswered += text.compare(next + 1, answer.size(), answer) == 0;
    }
    EXPECT_EQ(unanswered, 1) << text;
  }
}

// A fork while the holder's backtrace is asked for: the child, whose only
// thread is that holder, takes backtraces of its own (its request slot free,
// its backtrace thread started anew), and the parent's report still comes.
const stderr_to_file* fork_capture;
int fork_child_status = -2;

// The holder's frames: the child's (the parent's holder lets the signal in
// only once the child has ended).
bool own_frames_written() { return holders_part(fork_capture->text()).find("#0 0x") != std::string::npos; }

TEST_F(ThreadsTest, ForkWhileABacktraceIsAskedForLeavesTheChildItsOwnBacktraces) {
#ifdef KEST_TEST_TSAN
  static constexpr int REPORTS = 1;
#else
  static constexpr int REPORTS = 2;
#endif
  ASSERT_EQ(kest_thread_set_switch_interval(5), 0);
  ASSERT_EQ(kest_thread_set_overrun_report(1, 1), 0);
  std::string text;
  {
    stderr_to_file capture;
    fork_capture = &capture;
    run_holder(
        [] {
          signal_blocked blocked;
          spin_through_overruns(1, milliseconds(20));  // posted, then asked for
          const pid_t pid = kest_fork();
#ifdef KEST_TEST_TSAN
          // ThreadSanitizer cannot follow threads made in the child of a
          // multithreaded fork: the child's side is left out.
          if (pid == 0) _exit(0);
#endif
          if (pid == 0) {
            pthread_sigmask(SIG_SETMASK, &blocked.old, nullptr);
            std::atomic<bool> stop{false};
            value w = kest_unit;
            kest_local_roots root(w);
            w = kt::spawn([&stop] {
              while (!stop.load()) {
                kest_blocking_section section;
              }
            });
            const auto end = steady_clock::now() + kt::DEADLINE;
            while (!own_frames_written() && steady_clock::now() < end)
              kest_test_overrun_spin([] { return own_frames_written(); });
            stop = true;
            kt::join(w);
            _exit(own_frames_written() ? 0 : 1);
          }
          fork_child_status = kt::wait_for_child(pid);
        },
        true);
    // The parent's report comes once its holder lets the signal in (it
    // answers) or the wait is over.
    kt::wait_outside(
        [&capture] { return occurrences(holders_part(capture.text()), "has held the runtime for ") >= REPORTS; });
    text = holders_part(capture.text());
  }
  ASSERT_EQ(kest_thread_set_overrun_report(0, 0), 0);
  ASSERT_TRUE(WIFEXITED(fork_child_status)) << fork_child_status;
  EXPECT_EQ(WEXITSTATUS(fork_child_status), 0) << "no backtrace in the child:\n" << text;
  EXPECT_EQ(text.find("still being written"), std::string::npos) << text;
  // The parent's report and the child's, each with what became of its request.
  EXPECT_EQ(occurrences(text, "has held the runtime for "), REPORTS) << text;
}

// A program that puts a handler of its own on the backtrace's signal after
// the library installed its own keeps it: no signal is sent to it, the
// report says why it has no backtrace, and a new request for backtraces is
// refused.
std::atomic<int> programs_handler_calls{0};

TEST_F(ThreadsTest, HandlerPutOnTheSignalAfterTheLibrarysIsLeftAloneAndReportsSaySo) {
  ASSERT_EQ(kest_thread_set_switch_interval(5), 0);
  ASSERT_EQ(kest_thread_set_overrun_report(1, 1), 0);
  struct sigaction mine {};
  mine.sa_handler = [](int) { programs_handler_calls++; };
  ASSERT_EQ(sigaction(SIGRTMIN + HOLDER_BACKTRACE_SIGNAL_OFFSET, &mine, nullptr), 0);
  std::string text;
  {
    stderr_to_file capture;
    report = &capture;
    report_until = "(no backtrace: ";
    run_holder([] { spin_through_overruns(1, milliseconds(0)); }, true);
    report = nullptr;
    text = holders_part(capture.text());
  }
  EXPECT_NE(text.find("(no backtrace: the program handles the backtrace's signal itself)"), std::string::npos)
      << text;
  EXPECT_EQ(programs_handler_calls.load(), 0);
  EXPECT_EQ(kest_thread_set_overrun_report(100, 1), EBUSY);
  EXPECT_EQ(kest_thread_set_overrun_report(100, 0), 0);
  struct sigaction now {};
  sigaction(SIGRTMIN + HOLDER_BACKTRACE_SIGNAL_OFFSET, nullptr, &now);
  EXPECT_EQ(now.sa_handler, mine.sa_handler);
  ASSERT_EQ(kest_thread_set_overrun_report(0, 0), 0);
}

TEST(OverrunReport, SettingIsWithinItsBoundsAndRefusesAnotherHandlersSignal) {
  ASSERT_EQ(kest_thread_set_overrun_report(250, 0), 0);
  for (int msec : {-1, KEST_THREAD_OVERRUN_MAX_MSEC + 1}) {
    EXPECT_EQ(kest_thread_set_overrun_report(msec, 0), EINVAL) << msec;
    EXPECT_EQ(kest_thread_overrun_report_msec(), 250) << msec;
  }
  EXPECT_EQ(kest_thread_set_overrun_report(0, 1), 0);
  EXPECT_EQ(kest_thread_overrun_report_msec(), 0);
  EXPECT_EQ(kest_thread_overrun_backtraces(), 0);  // nothing to follow
  // A program that handles the signal itself keeps it.
  struct sigaction mine {};
  mine.sa_handler = [](int) {};
  sigaction(SIGRTMIN + HOLDER_BACKTRACE_SIGNAL_OFFSET, &mine, nullptr);
  EXPECT_EQ(kest_thread_set_overrun_report(100, 1), EBUSY);
  EXPECT_EQ(kest_thread_overrun_report_msec(), 0);
  EXPECT_EQ(kest_thread_set_overrun_report(100, 0), 0);
  struct sigaction now {};
  sigaction(SIGRTMIN + HOLDER_BACKTRACE_SIGNAL_OFFSET, nullptr, &now);
  EXPECT_EQ(now.sa_handler, mine.sa_handler);
}

// The variables, read once by initialization: each case in a process of
// its own (gtest_discover_tests).
struct VariableCase {
  const char* name;
  const char* msec;
  const char* backtrace;
  int expected_msec;
  int expected_backtrace;
  const char* warning;
};
void PrintTo(const VariableCase& c, std::ostream* os) { *os << c.name; }
class OverrunVariables : public ::testing::TestWithParam<VariableCase> {};

TEST_P(OverrunVariables, InitializationTakesValidValuesAndWarnsOfInvalidOnes) {
  const VariableCase& c = GetParam();
  if (c.msec == nullptr) unsetenv(KEST_OVERRUN_VARIABLE);
  else setenv(KEST_OVERRUN_VARIABLE, c.msec, 1);
  if (c.backtrace == nullptr) unsetenv(KEST_OVERRUN_BACKTRACE_VARIABLE);
  else setenv(KEST_OVERRUN_BACKTRACE_VARIABLE, c.backtrace, 1);
  kest_runtime_init(nullptr);  // runtime warnings off: a value asked for is refused aloud whatever they are
  testing::internal::CaptureStderr();
  kest_thread_initialize(kest_unit);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
  EXPECT_EQ(kest_thread_overrun_report_msec(), c.expected_msec);
  EXPECT_EQ(kest_thread_overrun_backtraces(), c.expected_backtrace);
}

constexpr const char* BAD_MSEC =
    "[kest-threads] KEST_THREAD_OVERRUN_MS ignored: not a whole number of milliseconds from 1 to 60000; "
    "the overrun report stays off\n";
INSTANTIATE_TEST_SUITE_P(
    Cases, OverrunVariables,
    ::testing::Values(
        VariableCase{"Unset", nullptr, nullptr, 0, 0, ""},
        VariableCase{"Threshold", "250", nullptr, 250, 0, ""},
        VariableCase{"ThresholdAndBacktrace", "0100", "1", 100, 1, ""},
        VariableCase{"BacktraceWithoutAReport", nullptr, "1", 0, 0, ""},
        VariableCase{"Zero", "0", nullptr, 0, 0, BAD_MSEC},
        VariableCase{"AboveTheBound", "60001", nullptr, 0, 0, BAD_MSEC},
        VariableCase{"Unit", "100ms", nullptr, 0, 0, BAD_MSEC},
        VariableCase{"Sign", "+100", nullptr, 0, 0, BAD_MSEC},
        VariableCase{"BadBacktrace", "100", "yes", 100, 0,
                     "[kest-threads] KEST_THREAD_OVERRUN_BACKTRACE ignored: not 0 or 1; reports have no "
                     "backtrace\n"}),
    [](const ::testing::TestParamInfo<VariableCase>& i) { return std::string(i.param.name); });

}  // namespace
