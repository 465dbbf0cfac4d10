// The synchronization kit's whole-program workloads, for bench/table.py
// (the peers' versions are in bench/peers/). One run prints one JSON object.
//
//   bench_kit_workloads qpingpong --seconds S [--hold-us U]
//       two threads pass a value back and forth through two queues; with
//       --hold-us the first keeps the runtime U microseconds after each push
//   bench_kit_workloads pipeline --items N [--producers P --consumers C --capacity K --kind fifo|priority]
//       P producers and C consumers through one bounded queue (a priority
//       queue: each producer's values cycle through 8 priorities)
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "kest/kest.h"
#include "kest/sync.h"
#include "kest/thread.h"

namespace {

std::map<std::string, std::string> g_args;

int int_arg(const char* name, int fallback) {
  auto it = g_args.find(name);
  return it == g_args.end() ? fallback : std::atoi(it->second.c_str());
}
double seconds_arg() {
  auto it = g_args.find("seconds");
  return it == g_args.end() ? 0.5 : std::atof(it->second.c_str());
}

uint64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_kit_workloads: %s\n", what);
  std::exit(2);
}

// The objects of a run, rooted for its whole length.
value there = kest_unit, back = kest_unit, pipe_queue = kest_unit;

// ---- queue ping-pong --------------------------------------------------------

// The partner returns every value it is given until it gets unit.
value partner(value, value) {
  for (value v; (v = kest::queue::pop(there)) != kest_unit;) kest::queue::push(back, v);
  return kest_unit;
}

// The process's context switches so far, voluntary and involuntary.
long process_switches() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// How long the first thread keeps the runtime after each push (--hold-us),
// polling: a push that wakes the partner at once wakes it into a held runtime.
uint64_t hold_ns = 0;

double round_trips_per_s(double seconds) {
  const uint64_t t0 = now_ns(), limit = t0 + (uint64_t)(seconds * 1e9);
  uint64_t n = 0;
  for (;;) {
    for (int i = 0; i < 64; i++) {
      kest::queue::push(there, kest_value_of_int(1));
      if (hold_ns != 0) {
        const uint64_t until = now_ns() + hold_ns;
        while (now_ns() < until) kest_poll();
      }
      kest::queue::pop(back);
    }
    n += 64;
    const uint64_t t = now_ns();
    if (t >= limit) return (double)n / ((double)(t - t0) / 1e9);
  }
}

int qpingpong() {
  hold_ns = (uint64_t)int_arg("hold-us", 0) * 1000u;
  there = kest::queue::create();
  back = kest::queue::create();
  value th = kest::thread::create(kest_alloc_closure(partner, kest_unit));
  kest_local_roots roots(th);
  round_trips_per_s(0.1);  // warm-up
  // Two switches a round trip at the least: each thread sleeps once, in
  // its pop, and is woken once.
  const long switches_before = process_switches();
  const double seconds = seconds_arg();
  const double per_s = round_trips_per_s(seconds);
  const double switches = (double)(process_switches() - switches_before);
  kest::queue::push(there, kest_unit);
  kest::thread::join(th);
  std::printf("{\"workload\":\"qpingpong\",\"impl\":\"kest.queue\",\"round_trips_per_s\":%.1f,"
              "\"us_per_round_trip\":%.3f,\"switches_per_round_trip\":%.3f}\n",
              per_s, 1e6 / per_s, switches / (per_s * seconds));
  return 0;
}

// ---- producers and consumers through a bounded queue ----------------------

int per_producer = 0;
bool by_priority = false;

value produce(value, value) {
  for (int i = 0; i < per_producer; i++) kest::queue::push(pipe_queue, kest_value_of_int(i), by_priority ? i % 8 : 0);
  return kest_unit;
}

value consume(value, value) {
  // Until the queue is closed and empty.
  kest_protect(
      [](void*) -> value {
        for (;;) kest::queue::pop(pipe_queue);
      },
      nullptr);
  return kest_unit;
}

int pipeline() {
  const int producers = int_arg("producers", 4), consumers = int_arg("consumers", 4);
  const int items = int_arg("items", 200000);
  per_producer = items / producers;
  auto kind = g_args.find("kind");
  by_priority = kind != g_args.end() && kind->second == "priority";
  if (kind != g_args.end() && !by_priority && kind->second != "fifo") die("--kind is fifo or priority");
  pipe_queue = by_priority ? kest::queue::create_priority(int_arg("capacity", 64))
                           : kest::queue::create(int_arg("capacity", 64));
  value threads = kest_alloc(producers + consumers, 0);
  kest_local_roots roots(threads);
  const uint64_t t0 = now_ns();
  for (int i = 0; i < consumers; i++)
    kest_modify(&kest_field(threads, i), kest::thread::create(kest_alloc_closure(consume, kest_unit)));
  for (int i = 0; i < producers; i++)
    kest_modify(&kest_field(threads, consumers + i), kest::thread::create(kest_alloc_closure(produce, kest_unit)));
  for (int i = 0; i < producers; i++) kest::thread::join(kest_field(threads, consumers + i));
  kest::queue::close(pipe_queue);
  for (int i = 0; i < consumers; i++) kest::thread::join(kest_field(threads, i));
  const double seconds = (double)(now_ns() - t0) / 1e9;
  const double moved = (double)per_producer * producers;
  std::printf("{\"workload\":\"pipeline\",\"impl\":\"%s\",\"items\":%.0f,\"items_per_s\":%.1f}\n",
              by_priority ? "kest.queue.priority" : "kest.queue", moved, moved / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: bench_kit_workloads qpingpong|pipeline [--name value]...");
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) die("arguments are --name value pairs");
    g_args[argv[i] + 2] = argv[i + 1];
  }
  kest_runtime_init(nullptr);
  for (value* root : {&there, &back, &pipe_queue}) kest_register_global_root(root);
  const std::string what = argv[1];
  int rc = what == "qpingpong" ? qpingpong() : what == "pipeline" ? pipeline() : (die("unknown workload"), 2);
  std::fflush(stdout);
  return rc;
}
