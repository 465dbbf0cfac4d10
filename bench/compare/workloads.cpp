// Whole-program workloads, each measured for this project and for the bare
// references it is compared with. One run measures one case and prints one
// JSON object on standard output; bench/table.py runs the cases and builds the
// table (the peers' versions of the same workloads are under bench/peers/).
//
//   bench_workloads blocking   --impl kest|model|mutex|nolock --threads T --seconds S
//   bench_workloads pingpong   --impl kest|condvar --seconds S
//   bench_workloads preempt    --samples N [--interval-ms M]
//   bench_workloads fairness   --threads T --seconds S
//   bench_workloads domains    --kind blocking|alloc --domains D --seconds S
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kest/kest.h"
#include "kest/thread.h"
#include "model/master_lock_model.h"

namespace {

// ---- plumbing -------------------------------------------------------------
std::map<std::string, std::string> g_args;

std::string arg(const char* name, const char* fallback) {
  auto it = g_args.find(name);
  return it == g_args.end() ? fallback : it->second;
}
int int_arg(const char* name, int fallback) { return std::atoi(arg(name, std::to_string(fallback).c_str()).c_str()); }
double seconds_arg() { return std::atof(arg("seconds", "0.5").c_str()); }

uint64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

void sleep_s(double s) {
  timespec t{(time_t)s, (long)((s - (double)(time_t)s) * 1e9)};
  while (nanosleep(&t, &t) != 0) {
    // EINTR: sleep the rest.
  }
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_workloads: %s\n", what);
  std::exit(2);
}

// One counter per thread on its own cache line: the workers never share a
// line, and the reader's relaxed loads only sample them.
struct alignas(64) counter {
  std::atomic<uint64_t> n{0};
  void bump() { n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
};

uint64_t total(const std::vector<counter>& cs) {
  uint64_t sum = 0;
  for (const counter& c : cs) sum += c.n.load(std::memory_order_relaxed);
  return sum;
}

struct switches {
  long voluntary, involuntary;
};
switches process_switches() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return {u.ru_nvcsw, u.ru_nivcsw};
}

// The measured window: warm up, then count what the workers did in `seconds`.
struct window {
  uint64_t ops = 0;
  double seconds = 0;
  switches sw{0, 0};
};
window measure(const std::vector<counter>& cs, double seconds) {
  sleep_s(0.1);
  const uint64_t n0 = total(cs), t0 = now_ns();
  const switches s0 = process_switches();
  sleep_s(seconds);
  const uint64_t n1 = total(cs), t1 = now_ns();
  const switches s1 = process_switches();
  return {n1 - n0, (double)(t1 - t0) / 1e9, {s1.voluntary - s0.voluntary, s1.involuntary - s0.involuntary}};
}

std::atomic<bool> g_stop{false};
bool stopping() { return g_stop.load(std::memory_order_relaxed); }

int open_devnull() {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open /dev/null");
  return fd;
}

// The blocking call of the blocking-call workloads: one byte to /dev/null.
void one_write(int fd) {
  if (write(fd, "x", 1) != 1) die("write to /dev/null failed");
}

// Descriptors of the threads a workload started, kept rooted until joined.
struct thread_set {
  value descriptors = kest_unit;
  int count = 0;
  explicit thread_set(int n) : count(n) {
    kest_register_global_root(&descriptors);
    descriptors = kest_alloc(n, 0);
  }
  void set(int i, value th) { kest_modify(&kest_field(descriptors, i), th); }
  void join_all() {
    for (int i = 0; i < count; i++) kest::thread::join(kest_field(descriptors, i));
    kest_remove_global_root(&descriptors);
  }
};

// ---- 1. short blocking calls ----------------------------------------------
// Each of T threads writes one byte per blocking call, as long as the run
// lasts. References: a bare model of the master lock around each call, one
// plain mutex held outside the call, and no lock.

template <class Body>
window run_native_threads(int threads, std::vector<counter>& cs, Body body) {
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; i++) ts.emplace_back([&, i] { body(i); });
  window w = measure(cs, seconds_arg());
  g_stop = true;
  for (std::thread& t : ts) t.join();
  return w;
}

int blocking() {
  const std::string impl = arg("impl", "kest");
  const int threads = int_arg("threads", 1);
  std::vector<counter> cs(threads);
  std::vector<int> fds(threads);
  for (int& fd : fds) fd = open_devnull();
  window w;
  if (impl == "kest") {
    kest::thread::init();
    thread_set set(threads);
    for (int i = 0; i < threads; i++)
      set.set(i, kest::thread::spawn([&cs, &fds, i] {
        while (!stopping()) {
          {
            kest_blocking_section call;
            one_write(fds[i]);
          }
          cs[i].bump();
        }
      }));
    {
      kest_blocking_section outside;
      w = measure(cs, seconds_arg());
      g_stop = true;
    }
    set.join_all();
  } else if (impl == "model") {
    model_master_lock m;
    w = run_native_threads(threads, cs, [&](int i) {
      model_acquire(m);
      while (!stopping()) {
        model_release(m);
        one_write(fds[i]);
        model_acquire(m);
        cs[i].bump();
      }
      model_release(m);
    });
  } else if (impl == "mutex") {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    w = run_native_threads(threads, cs, [&](int i) {
      pthread_mutex_lock(&mu);
      while (!stopping()) {
        pthread_mutex_unlock(&mu);
        one_write(fds[i]);
        pthread_mutex_lock(&mu);
        cs[i].bump();
      }
      pthread_mutex_unlock(&mu);
    });
  } else if (impl == "nolock") {
    w = run_native_threads(threads, cs, [&](int i) {
      while (!stopping()) {
        one_write(fds[i]);
        cs[i].bump();
      }
    });
  } else {
    die("blocking: unknown --impl");
  }
  const uint64_t calls_total = total(cs);
  std::printf(
      "{\"workload\":\"blocking\",\"impl\":\"%s\",\"threads\":%d,\"calls_per_s\":%.1f,\"calls_total\":%llu,"
      "\"voluntary_switches_per_call\":%.4f,\"involuntary_switches_per_call\":%.4f}\n",
      impl.c_str(), threads, (double)w.ops / w.seconds, (unsigned long long)calls_total,
      (double)w.sw.voluntary / (double)w.ops, (double)w.sw.involuntary / (double)w.ops);
  return 0;
}

// ---- 4. ping-pong through a mutex and a condition ---------------------------
// Two threads pass a turn back and forth; one round trip is two hand-offs.

value g_pp_mutex = kest_unit, g_pp_cond = kest_unit;
int g_pp_turn = 0;  // guarded by the ping-pong mutex: 0 main's, 1 the partner's

template <class Lock, class Unlock, class Wait, class Signal>
double ping_pong_round_trips(Lock lock, Unlock unlock, Wait wait, Signal signal, double seconds) {
  uint64_t n = 0;
  const uint64_t t0 = now_ns(), limit = t0 + (uint64_t)(seconds * 1e9);
  uint64_t t = t0;
  while (t < limit) {
    for (int k = 0; k < 64; k++, n++) {
      lock();
      g_pp_turn = 1;
      signal();
      while (g_pp_turn == 1) wait();
      unlock();
    }
    t = now_ns();
  }
  return (double)n / ((double)(t - t0) / 1e9);
}

int pingpong() {
  const std::string impl = arg("impl", "kest");
  double per_s = 0;
  if (impl == "kest") {
    kest::thread::init();
    for (value* root : {&g_pp_mutex, &g_pp_cond}) kest_register_global_root(root);
    g_pp_mutex = kest::mutex::create();
    g_pp_cond = kest::condition::create();
    thread_set set(1);
    set.set(0, kest::thread::spawn([] {
      kest::mutex::lock(g_pp_mutex);
      for (;;) {
        while (g_pp_turn == 0 && !stopping()) kest::condition::wait(g_pp_cond, g_pp_mutex);
        if (stopping()) break;
        g_pp_turn = 0;
        kest::condition::signal(g_pp_cond);
      }
      kest::mutex::unlock(g_pp_mutex);
    }));
    auto lock = [] { kest::mutex::lock(g_pp_mutex); };
    auto unlock = [] { kest::mutex::unlock(g_pp_mutex); };
    auto wait = [] { kest::condition::wait(g_pp_cond, g_pp_mutex); };
    auto signal = [] { kest::condition::signal(g_pp_cond); };
    ping_pong_round_trips(lock, unlock, wait, signal, 0.1);  // warm-up
    per_s = ping_pong_round_trips(lock, unlock, wait, signal, seconds_arg());
    lock();
    g_stop = true;
    signal();
    unlock();
    set.join_all();
  } else if (impl == "condvar") {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    std::thread partner([&] {
      pthread_mutex_lock(&mu);
      for (;;) {
        while (g_pp_turn == 0 && !stopping()) pthread_cond_wait(&cv, &mu);
        if (stopping()) break;
        g_pp_turn = 0;
        pthread_cond_signal(&cv);
      }
      pthread_mutex_unlock(&mu);
    });
    auto lock = [&] { pthread_mutex_lock(&mu); };
    auto unlock = [&] { pthread_mutex_unlock(&mu); };
    auto wait = [&] { pthread_cond_wait(&cv, &mu); };
    auto signal = [&] { pthread_cond_signal(&cv); };
    ping_pong_round_trips(lock, unlock, wait, signal, 0.1);
    per_s = ping_pong_round_trips(lock, unlock, wait, signal, seconds_arg());
    lock();
    g_stop = true;
    signal();
    unlock();
    partner.join();
  } else {
    die("pingpong: unknown --impl");
  }
  std::printf("{\"workload\":\"pingpong\",\"impl\":\"%s\",\"round_trips_per_s\":%.1f,\"us_per_round_trip\":%.3f}\n",
              impl.c_str(), per_s, 1e6 / per_s);
  return 0;
}

// ---- 6. preemption latency and fairness -------------------------------------

double percentile(std::vector<double> xs, double p) {
  std::sort(xs.begin(), xs.end());
  size_t i = (size_t)std::ceil(p * (double)xs.size()) - 1;
  return xs[std::min(i, xs.size() - 1)];
}

// A thread that never blocks; it reaches a safepoint on every pass.
void spin_until_stopped(counter* c) {
  while (!stopping()) {
    if (c) c->bump();
    kest_poll();
  }
}

// CPU time (ns) so far of this process's thread named `name`, or -1.
double thread_cpu_ns(const char* name) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  double ns = -1;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    char path[300], comm[64] = "";
    std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
    if (FILE* f = std::fopen(path, "r")) {
      if (!std::fgets(comm, sizeof comm, f)) comm[0] = 0;
      std::fclose(f);
    }
    comm[std::strcspn(comm, "\n")] = 0;
    if (std::strcmp(comm, name) != 0) continue;
    std::snprintf(path, sizeof path, "/proc/self/task/%s/schedstat", e->d_name);
    if (FILE* f = std::fopen(path, "r")) {
      unsigned long long on_cpu = 0;
      if (std::fscanf(f, "%llu", &on_cpu) == 1) ns = (double)on_cpu;
      std::fclose(f);
    }
  }
  closedir(tasks);
  return ns;
}

// A sleeper leaves a 10 ms sleep beside one CPU-bound thread: how long past
// the 10 ms until it runs again, that is until it holds the runtime.
int preempt() {
  const int samples = int_arg("samples", 40);
  const int interval_ms = int_arg("interval-ms", 0);
  kest::thread::init();
  if (interval_ms > 0) {
#ifdef KEST_BENCH_HAVE_SWITCH_INTERVAL
    kest::thread::set_switch_interval(interval_ms);
#else
    std::printf("{\"workload\":\"preempt\",\"skipped\":\"the switch interval is not settable in this build\"}\n");
    return 0;
#endif
  }
  std::atomic<bool> spinning{false};
  std::vector<double> late_ms;
  const uint64_t started = now_ns();
  double tick_cpu_ns = -1;
  thread_set set(2);
  set.set(0, kest::thread::spawn([&] {
    spinning = true;
    spin_until_stopped(nullptr);
  }));
  set.set(1, kest::thread::spawn([&] {
    while (!spinning.load()) kest::thread::yield();
    for (int i = 0; i <= samples; i++) {
      const uint64_t t0 = now_ns();
      {
        kest_blocking_section sleeping;
        sleep_s(0.010);
      }
      const double late = (double)(now_ns() - t0) / 1e6 - 10.0;
      if (i > 0) late_ms.push_back(late);  // the first pass only gets in phase
    }
    tick_cpu_ns = thread_cpu_ns("kest-tick-0");  // started by the first creation above
    g_stop = true;
  }));
  set.join_all();
  std::printf(
      "{\"workload\":\"preempt\",\"interval_ms\":%d,\"samples\":%zu,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f,"
      "\"tick_cpu_percent\":%.4f}\n",
      interval_ms, late_ms.size(), percentile(late_ms, 0.5), percentile(late_ms, 0.99),
      *std::max_element(late_ms.begin(), late_ms.end()), 100.0 * tick_cpu_ns / (double)(now_ns() - started));
  return 0;
}

// T CPU-bound threads share the runtime; Jain's index of the work each got.
int fairness() {
  const int threads = int_arg("threads", 4);
  kest::thread::init();
  std::vector<counter> cs(threads);
  thread_set set(threads);
  for (int i = 0; i < threads; i++) set.set(i, kest::thread::spawn([&cs, i] { spin_until_stopped(&cs[i]); }));
  std::vector<uint64_t> before(threads), after(threads);
  {
    kest_blocking_section outside;
    sleep_s(0.2);
    for (int i = 0; i < threads; i++) before[i] = cs[i].n.load(std::memory_order_relaxed);
    sleep_s(seconds_arg());
    for (int i = 0; i < threads; i++) after[i] = cs[i].n.load(std::memory_order_relaxed);
    g_stop = true;
  }
  set.join_all();
  double sum = 0, sum_sq = 0;
  std::string shares;
  for (int i = 0; i < threads; i++) {
    const double x = (double)(after[i] - before[i]);
    sum += x;
    sum_sq += x * x;
    char item[32];
    std::snprintf(item, sizeof item, "%s%llu", i ? "," : "", (unsigned long long)x);
    shares += item;
  }
  std::printf("{\"workload\":\"fairness\",\"threads\":%d,\"jain\":%.5f,\"work\":[%s]}\n", threads,
              sum * sum / ((double)threads * sum_sq), shares.c_str());
  return 0;
}

// ---- 7. domains ---------------------------------------------------------------
// D domains side by side, each running the blocking-call workload with four
// threads, or one allocating loop that keeps a window of its blocks alive.

constexpr int kThreadsPerDomain = 4;
constexpr int kAllocWindow = 1024;
std::vector<counter>* g_domain_counters;

value domain_blocking(value env, value) {
  const int d = (int)kest_int_of_value(env);
  std::vector<int> fds(kThreadsPerDomain);
  for (int& fd : fds) fd = open_devnull();
  thread_set set(kThreadsPerDomain);
  for (int j = 0; j < kThreadsPerDomain; j++) {
    counter* c = &(*g_domain_counters)[d * kThreadsPerDomain + j];
    const int fd = fds[j];
    set.set(j, kest::thread::spawn([c, fd] {
      while (!stopping()) {
        {
          kest_blocking_section call;
          one_write(fd);
        }
        c->bump();
      }
    }));
  }
  {
    kest_blocking_section outside;
    while (!stopping()) sleep_s(0.005);
  }
  set.join_all();
  for (int fd : fds) close(fd);
  return kest_unit;
}

value domain_allocating(value env, value) {
  counter& c = (*g_domain_counters)[kest_int_of_value(env)];
  value window = kest_alloc(kAllocWindow, 0);
  kest_local_roots guard(window);
  uint64_t i = 0;
  while (!stopping()) {
    for (int k = 0; k < 256; k++, i++) {
      kest_modify(&kest_field(window, i % kAllocWindow), kest_alloc_3(0, kest_value_of_int((intptr_t)i), kest_unit, kest_unit));
      c.bump();
    }
    kest_poll();
  }
  return kest_unit;
}

int domains() {
  const std::string kind = arg("kind", "alloc");
  const int d = int_arg("domains", 1);
  const bool blocking_kind = kind == "blocking";
  if (!blocking_kind && kind != "alloc") die("domains: unknown --kind");
  if (blocking_kind) kest::thread::init();
  std::vector<counter> cs(blocking_kind ? d * kThreadsPerDomain : d);
  g_domain_counters = &cs;
  value handles = kest_alloc(d, 0);
  kest_local_roots guard(handles);
  const uint64_t collections_before = kest_gc_stats().collections;
  for (int i = 0; i < d; i++)
    kest_modify(&kest_field(handles, i),
                kest_domain_spawn(kest_alloc_closure(blocking_kind ? domain_blocking : domain_allocating,
                                                     kest_value_of_int(i))));
  window w;
  {
    kest_blocking_section outside;
    w = measure(cs, seconds_arg());
    g_stop = true;
  }
  for (int i = 0; i < d; i++) kest_domain_join(kest_field(handles, i));
  std::printf("{\"workload\":\"domains\",\"kind\":\"%s\",\"domains\":%d,\"ops_per_s\":%.1f,\"collections\":%llu}\n",
              kind.c_str(), d, (double)w.ops / w.seconds,
              (unsigned long long)(kest_gc_stats().collections - collections_before));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: bench_workloads blocking|pingpong|preempt|fairness|domains [--name value]...");
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) die("arguments are --name value pairs");
    g_args[argv[i] + 2] = argv[i + 1];
  }
  // The calling thread is domain 0's first thread and holds its runtime.
  kest_runtime_init(nullptr);
  const std::string what = argv[1];
  int rc = what == "blocking"   ? blocking()
           : what == "pingpong" ? pingpong()
           : what == "preempt"  ? preempt()
           : what == "fairness" ? fairness()
           : what == "domains"  ? domains()
                                : (die("unknown workload"), 2);
  std::fflush(stdout);
  return rc;
}
