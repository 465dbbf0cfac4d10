// The kest-threads demo: what language threads do, in a few seconds.
#include <cstdio>

#include "demo.h"
#include "kest/thread.h"

int main() {
  kest_runtime_params params = kest_default_params();
  params.backtraces = 0;  // the uncaught-exception report stays one line
  kest_runtime_init(&params);
  kest::thread::init();
  start_demo_trace();
  say("%skest-threads%s: preemptive system threads for kest programs\n", bold_on(), bold_off());

  uint64_t start = now_ns();
  std::vector<demo_result> results;
  results.push_back(show_preemption());
  results.push_back(show_blocking_overlap());
  for (demo_result& r : show_join_exception_and_names()) results.push_back(r);
  results.push_back(show_second_domain());
  results.push_back(show_collections_while_parked());
  results.push_back(show_fork_child());
  results.push_back(show_producers_and_consumers());
  results.push_back(show_overrun());
  results.push_back(show_trace());

  say("\n%s== Summary%s (%.1f s)\n\n", bold_on(), bold_off(), ms_between(start, now_ns()) / 1000);
  bool all_ok = true;
  for (const demo_result& r : results) {
    say("   %-12s %-4s %s\n", r.topic.c_str(), r.ok ? "ok" : "FAIL", r.figure.c_str());
    all_ok &= r.ok;
  }
  say("\n");
  // The demo is also a test: a line too wide for a terminal is a fault of it.
  if (widest_line_said() > demo_max_columns) {
    say("FAIL: a line of this demo is %d columns wide (at most %d)\n", widest_line_said(),
        demo_max_columns);
    all_ok = false;
  }
  return all_ok ? 0 : 1;
}
