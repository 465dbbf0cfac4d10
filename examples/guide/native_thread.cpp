// A thread made by native code (native_thread.c, in C) registers with the
// runtime, calls a closure in domain 0 and unregisters; a language thread
// joins its descriptor.
#include <cstdio>

#include "kest/kest.h"
#include "kest/thread.h"
#include "native_thread.h"

static value square(value, value n) {  // language code, called by the native thread
  return kest_value_of_int(kest_int_of_value(n) * kest_int_of_value(n));
}

static struct native_job job = NATIVE_JOB_INIT;

int main() {
  kest_runtime_params params = kest_default_params();
  params.gc_threshold_words = 1;  // collect at every allocation: a missed root fails at once
  kest_runtime_init(&params);
  kest_register_global_root(&job.closure);
  kest_register_global_root(&job.descriptor);

  // [guide-begin start]
  struct native_job early = NATIVE_JOB_INIT;
  pthread_t t;
  pthread_create(&t, nullptr, native_body, &early);  // refused: the thread library is not initialized
  pthread_join(t, nullptr);
  kest::thread::init();
  int self = kest_c_thread_register();  // refused: this thread is already known
  kest_modify_generational_global_root(&job.closure, kest_alloc_closure(square, kest_unit));
  pthread_create(&t, nullptr, native_body, &job);
  int registered;
  {
    kest_blocking_section outside;  // the native thread needs the runtime this thread holds
    registered = native_wait_until_known(&job);
  }
  if (registered == 1) kest::thread::join(job.descriptor);  // until it unregisters
  {
    kest_blocking_section outside;
    pthread_join(t, nullptr);
  }
  // [guide-end start]
  printf("before init: %d; main thread: %d; native thread: %d, %s, sum of squares %ld\n", early.registered, self,
         registered, job.raised ? "a call raised" : "no call raised", (long)job.sum);
  kest_remove_global_root(&job.closure);
  kest_remove_global_root(&job.descriptor);
  return early.registered == 0 && self == 0 && registered == 1 && !job.raised && job.sum == 385 ? 0 : 1;
}
