// Language threads: a producer hands items to the main thread through a
// mutex and a condition variable.
#include <cstdio>

#include "kest/kest.h"
#include "kest/thread.h"

static int items = 0;  // guarded by the mutex

static value producer(value env, value) {  // env: {mutex, condition}
  value m = kest_field(env, 0), c = kest_field(env, 1);  // alive: the call holds env
  for (int i = 0; i < 1000; i++) {
    kest::mutex::lock(m);  // contended: waits with the runtime given up
    items++;
    kest::condition::signal(c);
    kest::mutex::unlock(m);
    kest_poll();  // the tick may switch threads here
  }
  return kest_unit;
}

int main() {
  kest_runtime_params params = kest_default_params();
  params.gc_threshold_words = 1;  // collect at every allocation: a missed root fails at once
  kest_runtime_init(&params);
  value m = kest::mutex::create(), c = kest_unit, env = kest_unit, th = kest_unit;
  kest_local_roots roots(m, c, env, th);  // every allocation may collect
  c = kest::condition::create();
  env = kest_alloc_2(0, m, c);
  th = kest::thread::create(kest_alloc_closure(producer, env));
  kest::mutex::lock(m);
  while (items < 1000) kest::condition::wait(c, m);  // gives m and the runtime up
  kest::mutex::unlock(m);
  kest::thread::join(th);  // a thread killed by an exception still wakes its joiners
  th = kest::thread::spawn([] { kest::thread::set_name("kest-worker"); });
  kest::thread::join(th);
  printf("the main thread received %d items\n", items);
  return items == 1000 ? 0 : 1;
}
