// Operation counts, violations and the checks that every part of the mix
// reports into.
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "kest/thread.h"
#include "stress.h"

namespace stress {

settings config;

namespace {

// Relaxed: each is a tally read once the threads that add to it are joined.
std::atomic<uint64_t> g_counts[OP_COUNT];
std::atomic<uint64_t> g_violations{0};
std::chrono::steady_clock::time_point g_deadline;  // written before any thread starts
std::atomic<uint64_t> g_next_stream{1};

// The "inside language code" owner of each domain: 0 or a thread's token.
std::atomic<uint64_t> g_inside[KEST_DOMAINS_LIMIT];
std::atomic<uint64_t> g_next_token{1};
thread_local uint64_t t_token = 0;
thread_local bool t_driver_thread = false;

// One slot per task; a closure that ran twice shows as 2. Room for some
// four times the threads a ten-minute soak makes on a fast machine; past it
// no thread is made.
constexpr int TASK_LIMIT = 1 << 22;
std::unique_ptr<std::atomic<uint8_t>[]> g_task_ran{new std::atomic<uint8_t>[TASK_LIMIT]()};
std::atomic<int> g_tasks{0};

std::mutex g_numbers_lock;  // a leaf lock, held for an insert only
std::unordered_set<intptr_t> g_numbers;

// The shared counter: the mutex and condition live in global roots; the count
// is guarded by the mutex, `g_expected` counts the increments made.
value g_counter_mutex = kest_unit, g_counter_condition = kest_unit;
int64_t g_counter = 0;
std::atomic<int64_t> g_expected{0};

uint64_t token() {
  if (t_token == 0) t_token = g_next_token.fetch_add(1, std::memory_order_relaxed);
  return t_token;
}

}  // namespace

void count(op_kind kind, uint64_t n) { g_counts[kind].fetch_add(n, std::memory_order_relaxed); }
uint64_t counted(op_kind kind) { return g_counts[kind].load(std::memory_order_relaxed); }
uint64_t total_ops() {
  uint64_t n = 0;
  for (auto& c : g_counts) n += c.load(std::memory_order_relaxed);
  return n;
}

void violation(const char* fmt, ...) {
  g_violations.fetch_add(1, std::memory_order_relaxed);
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // One write per line so that lines of several threads do not mix.
  fprintf(stderr, "VIOLATION (seed %llu): %s\n", (unsigned long long)config.seed, text);
  fflush(stderr);
}
uint64_t violations() { return g_violations.load(std::memory_order_relaxed); }

void set_deadline(double seconds) {
  g_deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(seconds));
}
bool budget_spent() { return std::chrono::steady_clock::now() >= g_deadline || total_ops() >= config.max_ops; }

rng stream(uint64_t number) {
  rng r{config.seed * 0x100000001b3ULL ^ (number * 0x9e3779b97f4a7c15ULL)};
  r.next();
  return r;
}
uint64_t next_stream() { return g_next_stream.fetch_add(1, std::memory_order_relaxed); }

language_section::language_section() : domain_(kest_state->id), me_(token()) {
  uint64_t none = 0;
  // seq_cst: the slot is the check itself; every claim and release of a
  // domain's slot is one total order, so an overlap is always seen.
  if (!g_inside[domain_].compare_exchange_strong(none, me_))
    violation("two threads of domain %d inside language code at once (tokens %llu and %llu)", domain_,
              (unsigned long long)none, (unsigned long long)me_);
}
language_section::~language_section() {
  uint64_t mine = me_;
  if (!g_inside[domain_].compare_exchange_strong(mine, 0))
    violation("domain %d's inside slot was taken by token %llu while token %llu ran", domain_,
              (unsigned long long)mine, (unsigned long long)me_);
}

void mark_driver_thread() { t_driver_thread = true; }
bool is_driver_thread() { return t_driver_thread; }

int new_task() {
  int t = g_tasks.fetch_add(1, std::memory_order_relaxed);
  if (t < TASK_LIMIT) return t;
  g_tasks.fetch_sub(1, std::memory_order_relaxed);
  return -1;
}
void task_ran(int task) {
  if (g_task_ran[task].fetch_add(1, std::memory_order_relaxed) != 0) violation("task %d's closure ran twice", task);
}
void record_thread_number(intptr_t number) {
  std::lock_guard<std::mutex> g(g_numbers_lock);
  if (!g_numbers.insert(number).second) violation("thread number %ld given out twice", (long)number);
}
uint64_t thread_numbers_recorded() {
  std::lock_guard<std::mutex> g(g_numbers_lock);
  return g_numbers.size();
}
void check_tasks() {
  int n = g_tasks.load(std::memory_order_relaxed), missing = 0;
  for (int t = 0; t < n; t++)
    if (g_task_ran[t].load(std::memory_order_relaxed) == 0) missing++;
  if (missing) violation("%d of %d closures never ran", missing, n);
}

void make_counter() {
  kest_register_global_root(&g_counter_mutex);
  kest_register_global_root(&g_counter_condition);
  g_counter_mutex = kest::mutex::create();
  g_counter_condition = kest::condition::create();
}
value counter_mutex() { return g_counter_mutex; }
value counter_condition() { return g_counter_condition; }

void counter_increment() {
  kest::mutex::lock(g_counter_mutex);  // may wait outside: not in a section
  {
    language_section inside;
    g_counter++;
  }
  kest::mutex::unlock(g_counter_mutex);
  g_expected.fetch_add(1, std::memory_order_relaxed);
  count(OP_MUTEX);
}

void check_counter() {
  kest::mutex::lock(g_counter_mutex);
  int64_t seen = g_counter;
  kest::mutex::unlock(g_counter_mutex);
  int64_t expected = g_expected.load(std::memory_order_relaxed);
  if (seen != expected) violation("the counter is %lld, %lld increments were made", (long long)seen, (long long)expected);
}

void pause_outside(unsigned microseconds) {
  kest_blocking_section outside;
  timespec ts{(time_t)(microseconds / 1000000), (long)(microseconds % 1000000) * 1000};
  nanosleep(&ts, nullptr);  // a signal may cut it short: that is fine here
}

bool wait_inside(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    pause_outside(500);
    kest_poll();
  }
  return true;
}

}  // namespace stress
