// A thread made by native code registers with the runtime, runs language
// code in domain 0, and unregisters.
#include <cstdio>
#include <thread>

#include "kest/kest.h"
#include "kest/thread.h"
#include "kest/threads.h"

static value result = kest_unit;  // a global root: the native thread's result

static value make_result(void*) {  // language code, run by the native thread
  kest_modify_generational_global_root(&result, kest_alloc_string("made by a native thread"));
  return kest_unit;
}

// [guide-begin native]
// The body of a thread that native code started: it knows nothing of the
// runtime until it registers.
static void native_body(int* outcome) {
  if (kest_c_thread_register() != 1) {  // now known, and outside the runtime
    *outcome = 0;                       // refused: nothing to undo
    return;
  }
  kest_leave_blocking_section();  // wait for domain 0's runtime and take it
  // No handler of its own: every raise must end in a kest_protect (or a
  // kest_callback_exn) of this thread.
  value r = kest_protect(make_result, nullptr);
  *outcome = kest_is_exception_result(r) ? 2 : 1;
  kest_enter_blocking_section_no_pending();  // give the runtime up: never raises
  kest_c_thread_unregister();                // returns 1: gone from the runtime for good
}
// [guide-end native]

int main() {
  kest_runtime_params params = kest_default_params();
  params.gc_threshold_words = 1;  // collect at every allocation: a missed root fails at once
  kest_runtime_init(&params);
  kest_register_global_root(&result);

  // [guide-begin start]
  int early = -1, outcome = -1;
  std::thread(native_body, &early).join();  // refused: the thread library is not initialized
  kest::thread::init();
  int self = kest_c_thread_register();      // refused: this thread is already known
  std::thread native(native_body, &outcome);
  {
    kest_blocking_section outside;  // the native thread needs the runtime this thread holds
    native.join();
  }
  // [guide-end start]
  printf("before init: %d; main thread: %d; native thread: %d (%s)\n", early, self, outcome,
         outcome == 1 ? kest_string_bytes(result) : "no result");
  kest_remove_global_root(&result);
  return early == 0 && self == 0 && outcome == 1 ? 0 : 1;
}
