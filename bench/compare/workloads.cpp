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
//   bench_workloads convoy     --cpu K --io 0|1 --seconds S [--interval-ms M] [--patience-us P]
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
#include "kest/threads.h"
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

// Jain's index of what each worker did: 1 when all did alike, 1/n when one
// did everything.
double jain_of(const std::vector<uint64_t>& work) {
  double sum = 0, sum_sq = 0;
  for (uint64_t w : work) {
    sum += (double)w;
    sum_sq += (double)w * (double)w;
  }
  return sum_sq == 0 ? 1.0 : sum * sum / ((double)work.size() * sum_sq);
}

// The measured window: warm up, then count what the workers did in `seconds`.
struct window {
  uint64_t ops = 0;
  double seconds = 0;
  switches sw{0, 0};
  double jain = 1;  // of the workers' counts in the window
};
window measure(const std::vector<counter>& cs, double seconds) {
  sleep_s(0.1);
  std::vector<uint64_t> each(cs.size());
  for (size_t i = 0; i < cs.size(); i++) each[i] = cs[i].n.load(std::memory_order_relaxed);
  const uint64_t t0 = now_ns();
  const switches s0 = process_switches();
  sleep_s(seconds);
  const uint64_t t1 = now_ns();
  const switches s1 = process_switches();
  uint64_t ops = 0;
  for (size_t i = 0; i < cs.size(); i++) {
    each[i] = cs[i].n.load(std::memory_order_relaxed) - each[i];
    ops += each[i];
  }
  return {ops, (double)(t1 - t0) / 1e9, {s1.voluntary - s0.voluntary, s1.involuntary - s0.involuntary},
          jain_of(each)};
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
      "\"voluntary_switches_per_call\":%.4f,\"involuntary_switches_per_call\":%.4f,\"jain\":%.5f}\n",
      impl.c_str(), threads, (double)w.ops / w.seconds, (unsigned long long)calls_total,
      (double)w.sw.voluntary / (double)w.ops, (double)w.sw.involuntary / (double)w.ops, w.jain);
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

// Sets the switch interval (0: keep the default). Where this build cannot
// set it, prints the workload's run as skipped and returns false.
bool set_switch_interval(const char* workload, int interval_ms) {
  if (interval_ms <= 0) return true;
#ifdef KEST_BENCH_HAVE_SWITCH_INTERVAL
  (void)workload;
  kest::thread::set_switch_interval(interval_ms);
  return true;
#else
  std::printf("{\"workload\":\"%s\",\"skipped\":\"the switch interval is not settable in this build\"}\n", workload);
  return false;
#endif
}

// A sleeper leaves a 10 ms sleep beside one CPU-bound thread: how long past
// the 10 ms until it runs again, that is until it holds the runtime.
int preempt() {
  const int samples = int_arg("samples", 40);
  const int interval_ms = int_arg("interval-ms", 0);
  kest::thread::init();
  if (!set_switch_interval("preempt", interval_ms)) return 0;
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
  std::vector<uint64_t> work(threads);
  std::string shares;
  for (int i = 0; i < threads; i++) {
    work[i] = after[i] - before[i];
    char item[32];
    std::snprintf(item, sizeof item, "%s%llu", i ? "," : "", (unsigned long long)work[i]);
    shares += item;
  }
  std::printf("{\"workload\":\"fairness\",\"threads\":%d,\"jain\":%.5f,\"work\":[%s]}\n", threads,
              jain_of(work), shares.c_str());
  return 0;
}

// ---- 12. the convoy: one thread of I/O beside CPU-bound threads ------------
// One language thread writes one byte to a pipe in a blocking section, as
// fast as it can, beside K CPU-bound language threads; a plain pthread drains
// the pipe, so that the reader never needs the runtime. Figures: the I/O
// thread's calls per second, its return wait (from the write's return to
// holding the runtime again) at p50 and p99, and the CPU-bound threads' work
// per second. --io 0 runs the same CPU-bound threads with no I/O thread, the
// reference their throughput is compared with.

// Durations in nanoseconds, in buckets of 1/16 of a power of two (within
// about 6%): a few kilobytes whatever the number of samples.
struct duration_histogram {
  static constexpr int kSub = 16;
  uint64_t counts[64 * kSub] = {};
  uint64_t samples = 0;

  static int bucket(uint64_t ns) {
    if (ns < kSub) return (int)ns;
    const int top = 63 - __builtin_clzll(ns);  // >= 4
    return (top - 3) * kSub + (int)((ns >> (top - 4)) & (kSub - 1));
  }
  // The middle of bucket `b`, the inverse of bucket().
  static double middle(int b) {
    if (b < kSub) return b;
    const int top = b / kSub + 3;
    const double low = (double)((uint64_t)(kSub + b % kSub) << (top - 4));
    return low + (double)(1ull << (top - 4)) / 2;
  }
  void add(uint64_t ns) {
    counts[bucket(ns)]++;
    samples++;
  }
  // The p-th quantile (0 < p <= 1), or -1 with no samples.
  double quantile(double p) const {
    if (samples == 0) return -1;
    const uint64_t rank = std::max<uint64_t>(1, (uint64_t)std::ceil(p * (double)samples));
    uint64_t seen = 0;
    for (int b = 0; b < 64 * kSub; b++)
      if ((seen += counts[b]) >= rank) return middle(b);
    return -1;
  }
};

// A figure that a run could not measure is printed as null, never as a
// division by nothing.
std::string number_or_null(double v, bool measured) {
  if (!measured || !std::isfinite(v)) return "null";
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

std::atomic<bool> g_convoy_measuring{false};

int convoy() {
  const int cpu_threads = int_arg("cpu", 1);
  const bool with_io = int_arg("io", 1) != 0;
  const int interval_ms = int_arg("interval-ms", 0);
  if (cpu_threads < 0 || (cpu_threads == 0 && !with_io)) die("convoy: --cpu K needs K >= 0, and K > 0 with --io 0");
  const int patience_us = int_arg("patience-us", -1);
  kest::thread::init();
  if (!set_switch_interval("convoy", interval_ms)) return 0;
  if (patience_us >= 0) {
#ifdef KEST_BENCH_HAVE_SWITCH_PATIENCE
    if (kest_thread_set_switch_patience(patience_us) != 0) die("convoy: --patience-us out of bounds");
#else
    std::printf("{\"workload\":\"convoy\",\"skipped\":\"the switch patience is not settable in this build\"}\n");
    return 0;
#endif
  }
  int pipe_fds[2] = {-1, -1};
  if (with_io && pipe2(pipe_fds, O_CLOEXEC) != 0) die("convoy: pipe2 failed");
  std::thread drainer;
  if (with_io)
    drainer = std::thread([read_fd = pipe_fds[0]] {
      static char sink[1 << 16];
      while (read(read_fd, sink, sizeof sink) > 0) {
      }
      close(read_fd);
    });
  std::vector<counter> cpu(std::max(cpu_threads, 1)), io(1);
  // Written by the I/O thread only, read after its join: its return waits, and
  // how long it held the runtime between its calls (its own share of the
  // runtime, which the CPU-bound threads lose whatever the hand-over costs).
  duration_histogram waits;
  uint64_t io_holding_ns = 0;
  thread_set set(cpu_threads + (with_io ? 1 : 0));
  for (int i = 0; i < cpu_threads; i++) set.set(i, kest::thread::spawn([&cpu, i] { spin_until_stopped(&cpu[i]); }));
  if (with_io)
    set.set(cpu_threads, kest::thread::spawn([&io, &waits, &io_holding_ns, write_fd = pipe_fds[1]] {
      uint64_t held = now_ns();
      while (!stopping()) {
        uint64_t returned;
        {
          const uint64_t entering = now_ns();
          if (g_convoy_measuring.load(std::memory_order_relaxed)) io_holding_ns += entering - held;
          kest_blocking_section call;
          if (write(write_fd, "x", 1) != 1) die("convoy: write to the pipe failed");
          returned = now_ns();
        }
        held = now_ns();
        if (g_convoy_measuring.load(std::memory_order_relaxed)) waits.add(held - returned);
        io[0].bump();
      }
    }));
  uint64_t cpu0, io0, t0, cpu1, io1, t1;
  {
    kest_blocking_section outside;
    sleep_s(0.2);
    g_convoy_measuring = true;
    cpu0 = total(cpu);
    io0 = total(io);
    t0 = now_ns();
    sleep_s(seconds_arg());
    cpu1 = total(cpu);
    io1 = total(io);
    t1 = now_ns();
    g_convoy_measuring = false;
    g_stop = true;
  }
  set.join_all();
  if (with_io) {
    close(pipe_fds[1]);  // the drainer reads to the end, then stops
    drainer.join();
  }
  const double seconds = (double)(t1 - t0) / 1e9;
  std::printf(
      "{\"workload\":\"convoy\",\"cpu_threads\":%d,\"io\":%d,\"interval_ms\":%d,\"io_calls_per_s\":%s,"
      "\"wait_p50_us\":%s,\"wait_p99_us\":%s,\"wait_samples\":%llu,\"io_holding_share\":%s,\"cpu_ops_per_s\":%s}\n",
      cpu_threads, with_io ? 1 : 0, interval_ms,
      number_or_null((double)(io1 - io0) / seconds, with_io).c_str(),
      number_or_null(waits.quantile(0.5) / 1e3, waits.samples > 0).c_str(),
      number_or_null(waits.quantile(0.99) / 1e3, waits.samples > 0).c_str(), (unsigned long long)waits.samples,
      number_or_null((double)io_holding_ns / (double)(t1 - t0), with_io).c_str(),
      number_or_null((double)(cpu1 - cpu0) / seconds, cpu_threads > 0).c_str());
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
  if (argc < 2) die("usage: bench_workloads blocking|pingpong|preempt|fairness|domains|convoy [--name value]...");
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
           : what == "convoy"   ? convoy()
                                : (die("unknown workload"), 2);
  std::fflush(stdout);
  return rc;
}
