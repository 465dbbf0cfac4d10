// An embedder of kest-threads: four language threads add to a counter under
// a mutex while the tick preempts them, then a native thread written in C
// registers and unregisters. Exits 0 when every figure is right.
#include <cstdio>

#include "kest/kest.h"
#include "kest/thread.h"

extern "C" int consumer_native_thread_round_trip(void);

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 1000;

// The mutex lives in a global root: the threads' callables may not hold heap
// values themselves, only the root's address.
value counter_mutex = kest_unit;
long counter = 0;

void add_rounds() {
  for (int i = 0; i < kRounds; i++) {
    kest::mutex::lock(counter_mutex);
    long seen = counter;
    kest::thread::yield();  // another thread may run here, and must wait
    counter = seen + 1;
    kest::mutex::unlock(counter_mutex);
  }
}

}  // namespace

int main() {
  kest_runtime_init(nullptr);  // this thread now holds domain 0's runtime
  kest::thread::init();

  kest_register_global_root(&counter_mutex);
  counter_mutex = kest::mutex::create();

  value threads[kThreads] = {kest_unit, kest_unit, kest_unit, kest_unit};
  kest_local_roots roots(threads[0], threads[1], threads[2], threads[3]);
  for (value& th : threads) th = kest::thread::spawn(add_rounds);
  for (value th : threads) kest::thread::join(th);

  bool native_ok;
  {
    kest_blocking_section outside;  // the native thread needs the runtime
    native_ok = consumer_native_thread_round_trip() != 0;
  }

  std::printf("kest-threads consumer: %d threads x %d rounds = %ld; native thread %s\n", kThreads,
              kRounds, counter, native_ok ? "registered and unregistered" : "FAILED");
  return counter == (long)kThreads * kRounds && native_ok ? 0 : 1;
}
