// What the trace costs a domain's stop: an empty domain's spawn and join,
// and a collection that domain 0 makes while that domain stops, measured
// with the trace off (the reference) and then on, with as many ended
// threads' rings as the trace keeps (a file of tens of megabytes). The trace
// can only be started once per process, so the reference runs first. Then
// what a write of that file asked for by a runtime holder holds the runtime
// for, beside the whole write (what such a call held it for when it wrote
// the file itself).
//
//   bench_trace_domain_stop [--rounds N] [--path FILE]
//
// Prints a table and, last, one JSON line.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "kest/kest.h"
#include "kest/threads.h"

namespace {

uint64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

// Set by the domain as its closure returns: its stop follows at once.
std::atomic<bool> closure_returned{false};
value empty_domain(value, value) {
  closure_returned.store(true, std::memory_order_release);
  return kest_unit;
}

struct stop_cost {
  double spawn_join_ms;  // median of the rounds
  double collect_ms;     // median of a collection in domain 0 during the stop
};

stop_cost measure(int rounds) {
  std::vector<double> spawn_join, collect;
  for (int i = 0; i < rounds; i++) {
    closure_returned.store(false, std::memory_order_relaxed);
    const uint64_t t0 = now_ns();
    value h = kest_domain_spawn(kest_alloc_closure(empty_domain, kest_unit));
    kest_local_roots root(h);
    // Taking part in any collection meanwhile.
    while (!closure_returned.load(std::memory_order_acquire)) kest_poll();
    // The domain is stopping: the collection needs it, as every running
    // domain, to take part.
    const uint64_t c0 = now_ns();
    kest_collect();
    const uint64_t c1 = now_ns();
    kest_domain_join(h);
    const uint64_t t1 = now_ns();
    spawn_join.push_back((double)(t1 - t0) / 1e6);
    collect.push_back((double)(c1 - c0) / 1e6);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {median(spawn_join), median(collect)};
}

value sections_then_end(value env, value) {
  const intptr_t n = kest_int_of_value(env);
  for (intptr_t i = 0; i < n; i++) {
    kest_blocking_section section;
  }
  return kest_unit;
}

// Fills the rings the trace keeps: `threads` threads that end, each with a
// full ring, `batch` at a time.
void fill_ended_rings(int threads, int sections_each) {
  constexpr int BATCH = 8;
  value batch = kest_alloc(BATCH, 0);
  kest_local_roots root(batch);
  for (int started = 0; started < threads; started += BATCH) {
    for (int j = 0; j < BATCH; j++)
      kest_modify(&kest_field(batch, j),
                  kest_thread_new(kest_alloc_closure(sections_then_end, kest_value_of_int(sections_each))));
    for (int j = 0; j < BATCH; j++) kest_thread_join(kest_field(batch, j));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  std::string path = "/tmp/kest-trace-stop-bench-" + std::to_string(getpid()) + ".json";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--rounds") == 0) rounds = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--path") == 0) path = argv[i + 1];
  }
  kest_runtime_init(nullptr);
  kest_thread_initialize(kest_unit);

  measure(3);  // warm-up: slots, stacks, bt threads made once
  const stop_cost off = measure(rounds);

  if (kest_thread_trace_start(path.c_str()) != 0) {
    fprintf(stderr, "bench_trace_domain_stop: cannot start the trace\n");
    return 1;
  }
  // Three events a section: about 45 kB of file for each ended thread.
  fill_ended_rings(1024 + 8, 240);
  std::vector<double> held, whole;
  for (int i = 0; i < 3; i++) {
    const uint64_t h0 = now_ns();
    kest_thread_trace_write();  // hands the write to the trace's writer thread
    const uint64_t h1 = now_ns();
    kest_thread_trace_write_and_wait();  // waits for it, then writes once more
    const uint64_t w0 = now_ns();
    kest_thread_trace_write_and_wait();  // nothing handed over: the write alone
    const uint64_t w1 = now_ns();
    held.push_back((double)(h1 - h0) / 1e6);
    whole.push_back((double)(w1 - w0) / 1e6);
  }
  std::sort(held.begin(), held.end());
  std::sort(whole.begin(), whole.end());
  const double write_held_ms = held[held.size() / 2], write_whole_ms = whole[whole.size() / 2];
  long file_bytes = 0;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    fseek(f, 0, SEEK_END);
    file_bytes = ftell(f);
    fclose(f);
  }
  const stop_cost on = measure(rounds);

  printf("%-44s %12s %12s %10s %8s\n", "a domain's stop (median of rounds)", "trace on", "trace off", "more", "ratio");
  printf("%-44s %10.3fms %10.3fms %8.3fms %7.2fx\n", "empty domain: spawn and join", on.spawn_join_ms,
         off.spawn_join_ms, on.spawn_join_ms - off.spawn_join_ms, on.spawn_join_ms / off.spawn_join_ms);
  printf("%-44s %10.3fms %10.3fms %8.3fms %7.2fx\n", "collection in domain 0 during the stop", on.collect_ms,
         off.collect_ms, on.collect_ms - off.collect_ms, on.collect_ms / off.collect_ms);
  printf("(trace file %.1f MB, 1024 ended threads' rings kept, %d rounds; target: at most a few ms more)\n",
         (double)file_bytes / 1e6, rounds);
  printf("%-44s %10.3fms %10.3fms %8s %7.4fx\n", "a holder's write: runtime held / whole write", write_held_ms,
         write_whole_ms, "", write_held_ms / write_whole_ms);
  printf("{\"workload\":\"trace_domain_stop\",\"rounds\":%d,\"file_bytes\":%ld,\"spawn_join_ms_on\":%.3f,"
         "\"spawn_join_ms_off\":%.3f,\"collect_ms_on\":%.3f,\"collect_ms_off\":%.3f,\"write_held_ms\":%.3f,"
         "\"write_whole_ms\":%.3f}\n",
         rounds, file_bytes, on.spawn_join_ms, off.spawn_join_ms, on.collect_ms, off.collect_ms, write_held_ms,
         write_whole_ms);
  // The file is written once more at exit: not into the bench's path.
  kest_thread_trace_start("/dev/null");
  unlink(path.c_str());
  kest_thread_cleanup(kest_unit);
  return 0;
}
