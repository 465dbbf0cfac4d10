// A second domain running its own threads in parallel with domain 0, then
// stopping cleanly: its stop waits for the threads it still has.
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "demo.h"
#include "kest/thread.h"

namespace {

// One thread's fixed amount of CPU work, measured once before the run.
constexpr uint64_t work_cpu_ns = 300'000'000;
uint64_t work_rounds = 0;

uint64_t do_work(uint64_t rounds) {
  uint64_t x = 1;
  for (uint64_t i = 0; i < rounds; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    // The compiler cannot see through this empty asm, so it must compute x
    // in every round even where the caller drops the result (calibration).
    asm volatile("" : "+r"(x));
    if ((i & 1023) == 0) kest_poll();
  }
  return x;
}

uint64_t thread_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// In CPU time, as the threads are measured: a busy machine that takes the
// CPU away meanwhile does not shorten the work. The fastest of three runs is
// the one least slowed by whatever shares the core.
void calibrate(uint64_t target_ns) {
  uint64_t rounds = 1 << 16, spent;
  auto run = [&] {
    uint64_t start = thread_cpu_ns();
    do_work(rounds);
    return thread_cpu_ns() - start;
  };
  while ((spent = run()) < 20'000'000) rounds *= 2;
  for (int i = 0; i < 2; ++i) spent = std::min(spent, run());
  work_rounds = rounds * target_ns / spent;
}

struct worker {
  const char* label;
  uint64_t serial, started, ended;
  uint64_t cpu_ns;  // CPU time the thread used for its work
  uint64_t result;  // of the work: every thread's must be the same
};
// Index 0, 1: domain 0; 2, 3: domain 1. Each slot is written by its thread
// while it holds its domain's runtime, read after the joins.
worker workers[4] = {{"domain 0 A", 0, 0, 0, 0, 0},
                     {"domain 0 B", 0, 0, 0, 0, 0},
                     {"domain 1 C", 0, 0, 0, 0, 0},
                     {"domain 1 D", 0, 0, 0, 0, 0}};
std::vector<kest_switch_event> traces[2];
int domain1_id = -1;
int domain1_finished = 0;  // guarded by domain 1's runtime
uint64_t domain1_closure_returned = 0;

// env: the worker's index
value work(value env, value) {
  worker& w = workers[kest_int_of_value(env)];
  w.serial = my_trace_serial();
  w.started = now_ns();
  uint64_t cpu_before = thread_cpu_ns();
  w.result = do_work(work_rounds);
  w.cpu_ns = thread_cpu_ns() - cpu_before;
  w.ended = now_ns();
  if (kest_int_of_value(env) >= 2 && ++domain1_finished == 2)
    traces[1] = read_switch_trace(kest_state->id);  // the last thread of domain 1 reads its trace
  return kest_unit;
}

// Runs as domain 1's first thread: starts two threads and returns at once,
// leaving them to the domain's stop.
value domain1_main(value, value) {
  domain1_id = kest_state->id;
  kest_switch_trace_start(1 << 14);
  for (int i = 2; i < 4; ++i) kest::thread::create(kest_alloc_closure(work, kest_value_of_int(i)));
  domain1_closure_returned = now_ns();
  return kest_unit;
}

}  // namespace

demo_result show_second_domain() {
  heading("A second domain",
          "Domain 1 starts two threads and its closure returns at once; domain 0 runs\n"
          "   two threads of its own. Each thread does 300 ms of CPU work (calibrated\n"
          "   first). Domains run in parallel; threads of one domain take turns.");
  calibrate(work_cpu_ns);
  kest_switch_trace_start(1 << 14);
  uint64_t start = now_ns();
  value handle = kest_domain_spawn(kest_alloc_closure(domain1_main, kest_unit));
  value threads = kest_unit;
  kest_local_roots roots(handle, threads);
  threads = kest_alloc(2, 0);
  for (int i = 0; i < 2; ++i)
    kest_modify(&kest_field(threads, i),
                kest::thread::create(kest_alloc_closure(work, kest_value_of_int(i))));
  for (int i = 0; i < 2; ++i) kest::thread::join(kest_field(threads, i));
  traces[0] = read_switch_trace(kest_state->id);
  kest_switch_trace_start(0);
  kest_domain_join(handle);
  uint64_t joined = now_ns();

  uint64_t end = start;
  for (const worker& w : workers) end = std::max(end, w.ended);
  std::vector<timeline_row> rows;
  for (int i = 0; i < 4; ++i) rows.push_back({workers[i].label, workers[i].serial, &traces[i / 2]});
  // The narrowest column, in whole 10 ms, that fits the run into the columns
  // an 80-column line leaves beside the labels.
  constexpr int max_columns = 60;
  uint64_t column_ns = 10'000'000;
  while ((end - start) / column_ns + 2 > max_columns) column_ns += 10'000'000;
  int columns = (int)((end - start) / column_ns + 2);
  say("   One column is %llu ms.\n\n", (unsigned long long)(column_ns / 1'000'000));
  draw_timeline(rows, start, start + columns * column_ns, columns);

  uint64_t d1_last = std::max(workers[2].ended, workers[3].ended);
  say("\n   domain %d: closure returned at %.0f ms, threads ended at %.0f and %.0f ms,\n"
      "   kest_domain_join returned at %.0f ms\n",
      domain1_id, ms_between(start, domain1_closure_returned), ms_between(start, workers[2].ended),
      ms_between(start, workers[3].ended), ms_between(start, joined));
  uint64_t cpu = 0, least = UINT64_MAX, most = 0;
  bool same_results = true;
  for (const worker& w : workers) {
    cpu += w.cpu_ns;
    least = std::min(least, w.cpu_ns);
    most = std::max(most, w.cpu_ns);
    same_results &= w.result == workers[0].result;
  }
  // Threads of one domain take turns, so a ratio above 1 means the domains
  // ran at the same time.
  double side_by_side = (double)cpu / (double)(end - start);
  // Below 1.3 the machine (loaded, or one CPU) gave the domains no second
  // CPU for most of the run: the line says so instead of claiming overlap.
  say("   CPU %.0f ms in %.0f ms of wall time, %.1f times as much: %s\n", cpu / 1e6,
      ms_between(start, end), side_by_side,
      side_by_side >= 1.3 ? "the domains ran\n   side by side" : "the machine had\n   no second CPU free for long");
  char figure[200];
  snprintf(figure, sizeof figure, "CPU per thread %.0f-%.0f ms (asked %.0f); %.1f CPUs at once", least / 1e6,
           most / 1e6, work_cpu_ns / 1e6, side_by_side);
  say("   %s\n", figure);
  // What the heading says, within a margin for a loaded machine: another
  // process on a sibling hyperthread can slow each round down by half, in the
  // calibration or in the threads.
  bool as_said = least * 2 >= work_cpu_ns && most <= work_cpu_ns * 2 && same_results;
  bool all_ran = domain1_finished == 2 && workers[0].ended && workers[1].ended;
  return {"domains", figure,
          all_ran && as_said && joined >= d1_last && d1_last > domain1_closure_returned};
}
