// A second domain running its own threads in parallel with domain 0, then
// stopping cleanly: its stop waits for the threads it still has.
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "demo.h"
#include "kest/thread.h"

namespace {

// One thread's fixed amount of CPU work, measured once before the run.
uint64_t work_rounds = 0;
uint64_t calibration_result;  // a stored result keeps the compiler from dropping the work

uint64_t do_work(uint64_t rounds) {
  uint64_t x = 1;
  for (uint64_t i = 0; i < rounds; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    if ((i & 1023) == 0) kest_poll();
  }
  return x;
}

uint64_t thread_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

void calibrate(uint64_t target_ns) {
  uint64_t rounds = 1 << 16, start;
  for (;;) {
    start = now_ns();
    calibration_result = do_work(rounds);
    if (now_ns() - start > 20'000'000) break;
    rounds *= 2;
  }
  work_rounds = rounds * target_ns / (now_ns() - start);
}

struct worker {
  const char* label;
  uint64_t serial, started, ended;
  uint64_t cpu_ns;  // CPU time the thread used for its work
  uint64_t result;  // of the work, stored so that the work is not optimized away
};
// Index 0, 1: domain 0; 2, 3: domain 1. Each slot is written by its thread
// while it holds its domain's runtime, read after the joins.
worker workers[4] = {{"domain 0  thread A", 0, 0, 0, 0, 0},
                     {"domain 0  thread B", 0, 0, 0, 0, 0},
                     {"domain 1  thread C", 0, 0, 0, 0, 0},
                     {"domain 1  thread D", 0, 0, 0, 0, 0}};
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
          "Domain 1 starts two threads and its closure returns at once; domain 0 runs two threads\n"
          "   of its own. Each thread does ~300 ms of CPU work. Domains run in parallel; threads\n"
          "   of one domain take turns. One column is 20 ms.");
  calibrate(300'000'000);
  kest_switch_trace_start(1 << 14);
  uint64_t start = now_ns();
  value handle = kest_domain_spawn(kest_alloc_closure(domain1_main, kest_unit));
  value threads = kest_alloc(2, 0);
  kest_local_roots roots(handle, threads);
  for (int i = 0; i < 2; ++i)
    kest_modify(&kest_field(threads, i), kest::thread::create(kest_alloc_closure(work, kest_value_of_int(i))));
  for (int i = 0; i < 2; ++i) kest::thread::join(kest_field(threads, i));
  traces[0] = read_switch_trace(kest_state->id);
  kest_switch_trace_start(0);
  kest_domain_join(handle);
  uint64_t joined = now_ns();

  uint64_t end = start;
  for (const worker& w : workers) end = std::max(end, w.ended);
  std::vector<timeline_row> rows;
  for (int i = 0; i < 4; ++i) rows.push_back({workers[i].label, workers[i].serial, &traces[i / 2]});
  const uint64_t column_ns = 20'000'000;
  int columns = (int)std::min<uint64_t>(70, (end - start) / column_ns + 2);
  draw_timeline(rows, start, start + columns * column_ns, columns);

  uint64_t d1_last = std::max(workers[2].ended, workers[3].ended);
  say("\n   domain %d: closure returned at %.0f ms, its threads ended at %.0f and %.0f ms,\n"
      "   kest_domain_join returned at %.0f ms\n",
      domain1_id, ms_between(start, domain1_closure_returned), ms_between(start, workers[2].ended),
      ms_between(start, workers[3].ended), ms_between(start, joined));
  uint64_t cpu = 0;
  for (const worker& w : workers) cpu += w.cpu_ns;
  // Threads of one domain take turns, so a ratio above 1 means the domains
  // ran at the same time.
  double side_by_side = (double)cpu / (double)(end - start);
  char figure[200];
  snprintf(figure, sizeof figure,
           "CPU %.0f ms in %.0f ms of wall time (x%.1f); domain %d's stop waited for its 2 threads",
           cpu / 1e6, ms_between(start, end), side_by_side, domain1_id);
  say("   %s\n", figure);
  bool all_ran = domain1_finished == 2 && workers[0].ended && workers[1].ended;
  return {"domains", figure, all_ran && joined >= d1_last && d1_last > domain1_closure_returned};
}
