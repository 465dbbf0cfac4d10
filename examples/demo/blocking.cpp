// Threads in blocking calls overlap: the runtime is given up while they wait.
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "demo.h"
#include "kest/thread.h"

namespace {

constexpr int sleepers = 4;
constexpr int sleep_ms = 200;
uint64_t slept_from[sleepers], slept_to[sleepers];

// env: the sleeper's index
value sleep_outside_runtime(value env, value) {
  int me = (int)kest_int_of_value(env);
  slept_from[me] = now_ns();
  {
    kest_blocking_section outside;
    timespec t{0, sleep_ms * 1'000'000L};
    while (nanosleep(&t, &t) != 0) {  // resume after a signal (EINTR)
    }
  }
  slept_to[me] = now_ns();
  return kest_unit;
}

}  // namespace

demo_result show_blocking_overlap() {
  heading("Blocking calls overlap",
          "Four threads each sleep 200 ms in a blocking section, where they give\n"
          "   the runtime up. One column is 10 ms.");
  kest::thread::enable_stats(true);
  uint64_t start = now_ns();
  value threads = kest_alloc(sleepers, 0);
  kest_local_roots roots(threads);
  for (int i = 0; i < sleepers; ++i)
    kest_modify(&kest_field(threads, i), kest::thread::create(kest_alloc_closure(
                                             sleep_outside_runtime, kest_value_of_int(i))));
  for (int i = 0; i < sleepers; ++i) kest::thread::join(kest_field(threads, i));
  double total = ms_between(start, now_ns());
  kest::thread::enable_stats(false);

  for (int i = 0; i < sleepers; ++i) {
    std::string bar;
    for (int c = 0; c < 30; ++c) {
      uint64_t t = start + (uint64_t)c * 10'000'000 + 5'000'000;
      bar += (t >= slept_from[i] && t < slept_to[i]) ? "\u2591" : "\u00b7";
    }
    say("   sleeper %d  %s  %.0f..%.0f ms\n", i + 1, bar.c_str(), ms_between(start, slept_from[i]),
        ms_between(start, slept_to[i]));
  }
  say("\n              \u2591 asleep in a blocking section, the runtime given up, \u00b7 not asleep\n\n");
  say_turns_header();
  for (int i = 0; i < sleepers; ++i) {
    char label[16];
    snprintf(label, sizeof label, "sleeper %d", i + 1);
    say_turns(label, kest_field(threads, i));
  }
  char figure[160];
  snprintf(figure, sizeof figure, "%d sleeps of %d ms took %.0f ms in all, not %d", sleepers,
           sleep_ms, total, sleepers * sleep_ms);
  // The most sleepers asleep at one moment: a moment where one began to
  // sleep. Two or more means one slept while another's sleep went on, which
  // only a sleep that gives the runtime up allows; how long the whole took
  // depends on the machine's load.
  int together = 0;
  for (int i = 0; i < sleepers; ++i) {
    int n = 0;
    for (int j = 0; j < sleepers; ++j) n += slept_from[j] <= slept_from[i] && slept_from[i] < slept_to[j];
    together = std::max(together, n);
  }
  say("\n   %s\n   %d of %d asleep at the same moment (ok when 2 or more)\n", figure, together, sleepers);
  return {"blocking", figure, together >= 2};
}
