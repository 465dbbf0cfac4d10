/*
 * Bridges C++ callables and the runtime for the tests. A callable is stored in a process-wide
 * table, and the closure made for it carries its index, which run_registered uses to find it again
 * on whichever thread the closure runs. Spawning and joining go through protect, which turns a
 * raise into text that the test can compare. The waits poll a predicate against a deadline, either
 * giving up the runtime between polls or leaving it alone.
 */
#include "thread_test_support.h"

#include <signal.h>
#include <sys/wait.h>

#include <deque>
#include <mutex>
#include <thread>

namespace kt {
namespace {

std::mutex registry_lock;
std::deque<std::function<void(value)>> registry;  // stable references

// Entries are never removed, so an index stays valid however late its closure runs. The lock
// covers only the lookup: the callable runs after its release and may itself call closure_of,
// which takes the same lock.
value run_registered(value env, value arg) {
  std::function<void(value)>* fn;
  {
    std::lock_guard<std::mutex> guard(registry_lock);
    fn = &registry[(size_t)kest_int_of_value(env)];
  }
  (*fn)(arg);
  return kest_unit;
}

value run_function(void* data) {
  (*(const std::function<void()>*)data)();
  return kest_unit;
}

}  // namespace

value closure_of(std::function<void(value)> fn) {
  size_t index;
  {
    std::lock_guard<std::mutex> guard(registry_lock);
    index = registry.size();
    registry.push_back(std::move(fn));
  }
  return kest_alloc_closure(run_registered, kest_value_of_int((intptr_t)index));
}

value closure_of(std::function<void()> fn) {
  return closure_of(std::function<void(value)>([fn = std::move(fn)](value) { fn(); }));
}

std::string protect(const std::function<void()>& fn) {
  value r = kest_protect(run_function, (void*)&fn);
  if (!kest_is_exception_result(r)) return "";
  char* text = kest_format_exception(kest_exception_of_result(r));
  std::string out(text);
  kest_stat_free(text);
  return out;
}

value spawn(std::function<void()> fn) {
  value descr = kest_unit;
  kest_local_roots roots(descr);
  // The closure is built inside the handler too, so a raise while allocating it is also reported
  // as text.
  std::string err = protect([&] { descr = kest_thread_new(closure_of(std::move(fn))); });
  EXPECT_EQ(err, "");
  return descr;
}

void join(value descr) {
  kest_local_roots roots(descr);
  EXPECT_EQ(protect([&] { kest_thread_join(descr); }), "");
}

bool wait_in_runtime(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + DEADLINE;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Lives for one pass of the loop, so the runtime is held again before pred is next called.
    kest_blocking_section section;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool wait_outside(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + DEADLINE;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void start_settled_tick_thread() {
  // A request left from earlier would satisfy the wait below before the new thread had made its
  // own.
  kest_state->requested_external_interrupt.store(0);
  EXPECT_EQ(create_tick_thread(), 0);
  EXPECT_TRUE(wait_outside([] { return kest_state->requested_external_interrupt.load() == 1; }));
}

kest_thread_t key_record() {
  kest_thread_t th = (kest_thread_t)st_tls_get(kest_thread_key);
  EXPECT_EQ(caller_record(), th) << "the thread-local copy differs from the key";
  return th;
}

int wait_for_child(pid_t pid) {
  int status = 0;
  kest_blocking_section section;
  if (wait_outside([&] { return waitpid(pid, &status, WNOHANG) == pid; })) return status;
  kill(pid, SIGKILL);
  // Reaps the killed child; its status is dropped in favour of -1.
  waitpid(pid, &status, 0);
  return -1;
}

st_masterlock& domain0_lock() { return thread_table[0].thread_lock; }

int ring_size(int dom) { return ring_length(dom); }

int thread_number(value descr) { return (int)kest_int_of_value(kest_thread_id(descr)); }

kest_thread_stats stats_of(value descr) {
  kest_thread_stats s{};
  EXPECT_EQ(kest_thread_get_stats(descr, &s), 0);
  return s;
}

kest_thread_stats domain0_sums() {
  kest_thread_domain_stats d{};
  EXPECT_EQ(kest_thread_get_domain_stats(0, &d), 0);
  return d.totals;
}

void ThreadsTest::SetUp() {
  kest_runtime_init(nullptr);
  kest_thread_initialize(kest_unit);
}

void ThreadsTest::TearDown() {
  kest_thread_set_switch_patience(KEST_THREAD_SWITCH_PATIENCE_DEFAULT_USEC);
  kest_thread_set_switch_interval(KEST_THREAD_SWITCH_INTERVAL_DEFAULT_MSEC);
  // A test may end with no active record, and kest_state must be checked before its id indexes the
  // table.
  if (threads_initialized.load() && kest_state != nullptr && thread_table[kest_state->id].active_thread != nullptr)
    kest_thread_cleanup(kest_unit);
}

}  // namespace kt
