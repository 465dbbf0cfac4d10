// A thread that keeps the runtime in native code while others wait: the
// overrun watchdog names it, with its native backtrace.
#include <time.h>

#include <atomic>
#include <cstdio>

#include "demo.h"
#include "kest/thread.h"

// Native work that neither blocks nor reaches a safepoint: the tick's
// requests go unanswered. Exported (the demo is linked with its symbols
// exported), so that the backtrace can name it.
extern "C" [[gnu::noinline]] void demo_native_crunch(uint64_t ns) {
  const uint64_t end = now_ns() + ns;
  while (now_ns() < end) __asm__ volatile("" ::: "memory");
}

namespace {

constexpr uint64_t crunch_ns = 300'000'000;
constexpr int report_after_ms = 100;
std::atomic<bool> crunched{false};

value crunch(value, value) {
  kest::thread::set_name("native-crunch");
  demo_native_crunch(crunch_ns);
  crunched = true;
  return kest_unit;
}

// Sleeps 1 ms at a time outside the runtime; each time it wants the runtime
// back, it waits for whoever holds it.
value come_and_go(value, value) {
  while (!crunched.load()) {
    kest_blocking_section outside;
    timespec t{0, 1'000'000L};
    nanosleep(&t, nullptr);
  }
  return kest_unit;
}

}  // namespace

demo_result show_overrun() {
  char what[320];
  snprintf(what, sizeof what,
           "One thread runs native code for 300 ms without a blocking section while\n"
           "   two others wait for the runtime: it lets the tick's requests pass. The\n"
           "   tick thread notices, and past %d ms the report names it, once.",
           report_after_ms);
  heading("Overrun watchdog", what);
  const int saved_msec = kest::thread::overrun_report_msec();
  const bool saved_backtrace = kest_thread_overrun_backtraces() != 0;
  kest::thread::set_overrun_report(report_after_ms, true);
  kest::thread::enable_stats(true);
  crunched = false;
  stderr_capture capture = capture_stderr();
  value threads = kest_alloc(3, 0);
  kest_local_roots roots(threads);
  kest_modify(&kest_field(threads, 0), kest::thread::create(kest_alloc_closure(crunch, kest_unit)));
  for (int i = 1; i < 3; ++i)
    kest_modify(&kest_field(threads, i), kest::thread::create(kest_alloc_closure(come_and_go, kest_unit)));
  for (int i = 0; i < 3; ++i) kest::thread::join(kest_field(threads, i));
  const std::string report = end_capture(capture);
  kest::thread::enable_stats(false);
  kest::thread::set_overrun_report(saved_msec, saved_backtrace);

  say_captured(report);
  say("\n");
  say_turns_header();
  const char* names[3] = {"cruncher", "waiter 1", "waiter 2"};
  for (int i = 0; i < 3; ++i) say_turns(names[i], kest_field(threads, i));
  const kest_thread_stats cruncher = kest::thread::stats(kest_field(threads, 0));
  // The cruncher's lines: on a loaded machine the system can also stall
  // another thread while it holds the runtime, and the watchdog is right to
  // report that one too.
  int lines = 0;
  for (size_t at = report.find("overrun in domain"); at != std::string::npos;
       at = report.find("overrun in domain", at + 1))
    lines += report.substr(at, report.find('\n', at) - at).find("(native-crunch)") != std::string::npos;
  const bool named = report.find("demo_native_crunch") != std::string::npos;
  char figure[160];
  snprintf(figure, sizeof figure, "%d report line, %llu overrun, backtrace: %s", lines,
           (unsigned long long)cruncher.overruns, named ? "demo_native_crunch" : "unnamed");
  say("\n   %s\n", figure);
  return {"overrun", figure, lines == 1 && cruncher.overruns == 1};
}
