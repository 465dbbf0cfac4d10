// Waits that end early, timed: how far past its timeout a timed condition
// wait that times out returns, and how long an interrupt takes to reach a
// thread waiting in a condition wait and one in kest_blocking_call with the
// ready-made unblocking function, each beside the same measure of plain
// POSIX (a pthread_cond_clockwait that times out; a pthread_cond_signal
// wake-up). Prints p50 and p99 in microseconds, and a JSON line for
// bench/table.py.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <vector>

#include "kest/kest.h"
#include "kest/thread.h"

namespace {

constexpr int SAMPLES = 300;
constexpr double TIMEOUT_S = 0.001;

double now_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

struct spread {
  double p50, p99;
};

spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// ---- a timed wait that times out -------------------------------------------

spread kest_timeout_overrun() {
  value m = kest::mutex::create(), c = kest_unit;
  kest_local_roots roots(m, c);
  c = kest::condition::create();
  std::vector<double> over;
  kest::mutex::lock(m);
  for (int i = 0; i < SAMPLES; i++) {
    const double start = now_us();
    kest::condition::wait_for(c, m, TIMEOUT_S);
    over.push_back(now_us() - start - TIMEOUT_S * 1e6);
  }
  kest::mutex::unlock(m);
  return spread_of(over);
}

spread posix_timeout_overrun() {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  std::vector<double> over;
  pthread_mutex_lock(&m);
  for (int i = 0; i < SAMPLES; i++) {
    const double start = now_us();
    timespec d;
    clock_gettime(CLOCK_MONOTONIC, &d);
    d.tv_nsec += (long)(TIMEOUT_S * 1e9);
    if (d.tv_nsec >= 1000000000L) {
      d.tv_sec++;
      d.tv_nsec -= 1000000000L;
    }
    while (pthread_cond_clockwait(&c, &m, CLOCK_MONOTONIC, &d) == 0) {
    }
    over.push_back(now_us() - start - TIMEOUT_S * 1e6);
  }
  pthread_mutex_unlock(&m);
  return spread_of(over);
}

// ---- an interrupt's delivery ------------------------------------------------

std::atomic<double> sent_at{0};
std::atomic<int> delivered{0};
std::vector<double> latencies;  // written by the waiter, read once it is done
value m_waited = kest_unit, c_waited = kest_unit;
int pipe_fds[2];

value wait_in_condition(void*) {
  kest::mutex::lock(m_waited);
  kest_protect([](void*) -> value { for (;;) kest::condition::wait(c_waited, m_waited); }, nullptr);
  kest::mutex::unlock(m_waited);
  return kest_unit;
}

intptr_t read_pipe(void*) {
  char b;
  return read(pipe_fds[0], &b, 1);
}

value wait_in_blocking_call(void*) {
  kest_blocking_call(read_pipe, nullptr, kest_unblock_eintr, nullptr);
  return kest_unit;
}

bool in_blocking_call = false;

value waiter(value, value) {
  for (int i = 0; i < SAMPLES; i++) {
    kest_protect(in_blocking_call ? wait_in_blocking_call : wait_in_condition, nullptr);
    latencies.push_back(now_us() - sent_at.load());
    delivered++;
  }
  return kest_unit;
}

spread kest_interrupt_latency(bool blocking_call) {
  in_blocking_call = blocking_call;
  latencies.clear();
  delivered = 0;
  value th = kest::thread::create(kest_alloc_closure(waiter, kest_unit));
  kest_local_roots roots(th);
  for (int i = 0; i < SAMPLES; i++) {
    while (kest::thread::status(th).state != kest::thread::run_state::blocked) kest::thread::sleep(0.0001);
    usleep(50);  // well inside its wait, or its blocking call
    sent_at = now_us();
    kest::thread::interrupt(th);
    kest_blocking_section outside;  // the waiter needs the runtime to raise
    while (delivered.load() != i + 1) {
    }
  }
  kest::thread::join(th);
  return spread_of(latencies);
}

// ---- the reference: a pthread_cond_signal wake-up --------------------------

pthread_mutex_t ref_m = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t ref_c = PTHREAD_COND_INITIALIZER;
bool ref_go = false;         // guarded by ref_m
bool ref_waiting = false;    // guarded by ref_m

void* ref_waiter(void*) {
  for (int i = 0; i < SAMPLES; i++) {
    pthread_mutex_lock(&ref_m);
    ref_waiting = true;
    while (!ref_go) pthread_cond_wait(&ref_c, &ref_m);
    ref_go = false;
    pthread_mutex_unlock(&ref_m);
    latencies.push_back(now_us() - sent_at.load());
    delivered++;
  }
  return nullptr;
}

spread cond_signal_latency() {
  latencies.clear();
  delivered = 0;
  pthread_t t;
  pthread_create(&t, nullptr, ref_waiter, nullptr);
  for (int i = 0; i < SAMPLES; i++) {
    for (bool waiting = false; !waiting;) {
      pthread_mutex_lock(&ref_m);
      waiting = ref_waiting;
      pthread_mutex_unlock(&ref_m);
    }
    usleep(50);
    pthread_mutex_lock(&ref_m);
    ref_waiting = false;
    ref_go = true;
    sent_at = now_us();
    pthread_cond_signal(&ref_c);
    pthread_mutex_unlock(&ref_m);
    while (delivered.load() != i + 1) {
    }
  }
  pthread_join(t, nullptr);
  return spread_of(latencies);
}

void print(const char* what, spread s, const char* ref_name, spread r) {
  std::printf("%-46s p50 %8.1f us  p99 %8.1f us   %-34s p50 %8.1f us  p99 %8.1f us\n", what, s.p50, s.p99,
              ref_name, r.p50, r.p99);
}

}  // namespace

int main() {
  kest_runtime_init(nullptr);
  kest::thread::init();
  kest_register_global_root(&m_waited);
  kest_register_global_root(&c_waited);
  m_waited = kest::mutex::create();
  c_waited = kest::condition::create();
  if (pipe(pipe_fds) != 0) return 1;
  const spread over = kest_timeout_overrun(), over_ref = posix_timeout_overrun();
  const spread cond = kest_interrupt_latency(false), call = kest_interrupt_latency(true);
  const spread wake = cond_signal_latency();
  print("timed condition wait (1 ms): beyond timeout", over, "pthread_cond_clockwait (1 ms)", over_ref);
  print("interrupt to a condition wait", cond, "pthread_cond_signal wake-up", wake);
  print("interrupt to kest_blocking_call (EINTR)", call, "pthread_cond_signal wake-up", wake);
  std::printf("{\"overrun_p50_us\":%.2f,\"overrun_p99_us\":%.2f,\"overrun_ref_p50_us\":%.2f,\"overrun_ref_p99_us\":%.2f,"
              "\"cond_p50_us\":%.2f,\"cond_p99_us\":%.2f,\"call_p50_us\":%.2f,\"call_p99_us\":%.2f,"
              "\"wake_p50_us\":%.2f,\"wake_p99_us\":%.2f}\n",
              over.p50, over.p99, over_ref.p50, over_ref.p99, cond.p50, cond.p99, call.p50, call.p99, wake.p50,
              wake.p99);
  return 0;
}
