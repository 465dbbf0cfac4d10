// Uncontended costs of the synchronization kit: a semaphore's acquire and
// release, a module mutex's lock and unlock (plain, and recursive at its
// first level), and a thread-local value's read; beside a pthread mutex's
// lock and unlock and a C++ thread_local read, measured in the same run.
#include <pthread.h>

#include "kest/kest.h"
#include "kest/sync.h"
#include "kest/thread.h"
#include "summary.h"

namespace {

// The four handles start as kest_unit because main registers their addresses as global roots
// before it creates the objects, so a collection in between finds a valid value there.
value sem = kest_unit, key = kest_unit, plain_mutex = kest_unit, recursive_mutex = kest_unit;
pthread_mutex_t plain = PTHREAD_MUTEX_INITIALIZER;
thread_local intptr_t plain_local = 42;

// With the count created as 1 and a single thread running, each iteration takes it from 1 to 0 and
// back to 1, so acquire finds a unit and does not wait.
void semaphore_acquire_release(benchmark::State& state) {
  for (auto _ : state) {
    kest::semaphore::acquire(sem);
    kest::semaphore::release(sem);
  }
}

void module_mutex_lock_unlock(benchmark::State& state) {
  for (auto _ : state) {
    kest::mutex::lock(plain_mutex);
    kest::mutex::unlock(plain_mutex);
  }
}

// The unlock comes before the next lock, so the mutex is not held twice at once and the cost of
// nesting stays out of the figure.
void recursive_lock_unlock(benchmark::State& state) {
  for (auto _ : state) {
    kest::mutex::lock(recursive_mutex);
    kest::mutex::unlock(recursive_mutex);
  }
}

void mutex_lock_unlock(benchmark::State& state) {
  for (auto _ : state) {
    pthread_mutex_lock(&plain);
    pthread_mutex_unlock(&plain);
  }
}

// Relies on main having set the key in this same thread, since a value set by another thread would
// not be seen here.
void local_get(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kest::thread::local_get(key, kest_unit));
}

void thread_local_read(benchmark::State& state) {
  for (auto _ : state) {
    intptr_t* where = &plain_local;
    benchmark::DoNotOptimize(where);  // read through the TLS address each time
    benchmark::DoNotOptimize(*where);
  }
}

}  // namespace

int main(int argc, char** argv) {
  kest_runtime_init(nullptr);
  kest::thread::init();
  // Registered before the first create: a later create may allocate and collect, and the handles
  // made earlier must stay reachable through it.
  kest_register_global_root(&sem);
  kest_register_global_root(&key);
  kest_register_global_root(&plain_mutex);
  kest_register_global_root(&recursive_mutex);
  sem = kest::semaphore::create(1);
  plain_mutex = kest::mutex::create();
  recursive_mutex = kest::mutex::create_recursive();
  key = kest::thread::local_key();
  kest::thread::local_set(key, kest_value_of_int(7));

  // These names are also the lookup keys for reporter.ns below. A mismatch yields 0 there, and a
  // slash in a name would break the lookup, as the reporter cuts names at the first one. With
  // repetitions on, the figure kept is their median.
  for (auto* b : {benchmark::RegisterBenchmark("semaphore acquire+release", semaphore_acquire_release),
                  benchmark::RegisterBenchmark("module mutex lock+unlock", module_mutex_lock_unlock),
                  benchmark::RegisterBenchmark("recursive mutex lock+unlock", recursive_lock_unlock),
                  benchmark::RegisterBenchmark("mutex lock+unlock", mutex_lock_unlock),
                  benchmark::RegisterBenchmark("thread-local get", local_get),
                  benchmark::RegisterBenchmark("thread_local read", thread_local_read)})
    b->Repetitions(5)->ReportAggregatesOnly(true);
  benchmark::Initialize(&argc, argv);
  summary_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n");
  // Must follow the run, which fills the reporter. Figures are already in nanoseconds, so 30
  // beside 20 prints ratio 1.50; the empty target leaves that column out.
  print_ratio("semaphore acquire+release", reporter.ns("semaphore acquire+release"),
              reporter.ns("mutex lock+unlock"), "ns", "pthread mutex lock+unlock", "");
  print_ratio("module mutex lock+unlock", reporter.ns("module mutex lock+unlock"), reporter.ns("mutex lock+unlock"),
              "ns", "pthread mutex lock+unlock", "");
  print_ratio("recursive mutex lock+unlock", reporter.ns("recursive mutex lock+unlock"),
              reporter.ns("mutex lock+unlock"), "ns", "pthread mutex lock+unlock", "");
  print_ratio("thread-local get", reporter.ns("thread-local get"), reporter.ns("thread_local read"), "ns",
              "C++ thread_local read", "");
  return 0;
}
