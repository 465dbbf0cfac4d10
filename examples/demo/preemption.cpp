// CPU-bound threads of one domain taking turns by the tick.
#include <algorithm>
#include <cstdio>

#include "demo.h"
#include "kest/thread.h"

namespace {

constexpr int workers = 3;
constexpr uint64_t run_for_ns = 1'200'000'000;
uint64_t worker_serial[workers];  // written by each worker while it holds the runtime
uint64_t stop_at_ns;

// env: the worker's index. Never blocks: only the tick makes it give way.
value crunch(value env, value) {
  worker_serial[kest_int_of_value(env)] = my_trace_serial();
  spin_polling_for(stop_at_ns > now_ns() ? stop_at_ns - now_ns() : 0);
  return kest_unit;
}

}  // namespace

demo_result show_preemption() {
  char what[240];
  snprintf(what, sizeof what,
           "Three threads spin on the CPU and never block; every %d ms the tick makes\n"
           "   the running one hand the runtime to the next. A row is a thread, a\n"
           "   column 25 ms. A turn: each time a thread takes the runtime.",
           kest::thread::switch_interval());
  heading("Preemption by the tick", what);
  kest_switch_trace_start(1 << 14);
  kest::thread::enable_stats(true);
  uint64_t start = now_ns();
  stop_at_ns = start + run_for_ns;
  value threads = kest_alloc(workers, 0);
  kest_local_roots roots(threads);
  for (int i = 0; i < workers; ++i)
    kest_modify(&kest_field(threads, i),
                kest::thread::create(kest_alloc_closure(crunch, kest_value_of_int(i))));
  for (int i = 0; i < workers; ++i) kest::thread::join(kest_field(threads, i));
  kest::thread::enable_stats(false);
  std::vector<kest_switch_event> events = read_switch_trace(kest_state->id);
  kest_switch_trace_start(0);

  std::vector<timeline_row> rows;
  const char* names[workers] = {"thread A", "thread B", "thread C"};
  for (int i = 0; i < workers; ++i) rows.push_back({names[i], worker_serial[i], &events});
  timeline_stats stats = draw_timeline(rows, start, stop_at_ns, 48);

  say("\n");
  uint64_t turns = 0, held_ns = 0, most_turns = 0;
  say_turns_header();
  for (int i = 0; i < workers; ++i) {
    const uint64_t mine = say_turns(names[i], kest_field(threads, i));
    turns += mine;
    most_turns = std::max(most_turns, mine);
    held_ns += kest::thread::stats(kest_field(threads, i)).held_ns;
  }
  char figure[160];
  snprintf(figure, sizeof figure, "%d CPU-bound threads took %llu turns of %.0f ms in %.1f s", workers,
           (unsigned long long)turns, turns > 0 ? held_ns / 1e6 / turns : 0.0, run_for_ns / 1e9);
  say("\n   %s\n", figure);
  // Orders, not durations: a thread that never blocks took the runtime back
  // only if the tick made it hand over, and every thread ran before the end
  // only if none kept the runtime for the whole run.
  say("   ok when every thread held the runtime in some column and one took it\n"
      "   more than once; on a loaded machine a hand-over can come late (a\n"
      "   longer stretch).\n");
  return {"preemption", figure, stats.rows_served == workers && most_turns >= 2};
}
