// Signals: the C handler only records a delivery; the language handler runs
// later, at a safepoint of a thread that holds a domain's runtime.
#include <signal.h>

#include <cstdio>

#include "kest/kest.h"

static int handled = 0;  // written by the language handler only

// [guide-begin handler]
static value on_usr1(value, value signo) {  // language code: may allocate, lock, raise
  handled++;
  if (handled == 2) kest_failwith("second SIGUSR1");
  (void)signo;  // the signal number, as an integer value
  return kest_unit;
}

static value poll_once(void*) {
  kest_poll();  // a safepoint: recorded signals are handled here
  return kest_unit;
}
// [guide-end handler]

int main() {
  kest_runtime_params params = kest_default_params();
  params.gc_threshold_words = 1;  // collect at every allocation: a missed root fails at once
  kest_runtime_init(&params);

  // [guide-begin install]
  kest_install_signal_handler(SIGUSR1, kest_alloc_closure(on_usr1, kest_unit));
  raise(SIGUSR1);  // recorded only: nothing ran yet
  int before_safepoint = handled;
  kest_poll();  // runs the handler
  raise(SIGUSR1);
  value r = kest_protect(poll_once, nullptr);  // the handler's exception comes out of kest_poll
  kest_remove_signal_handler(SIGUSR1);
  // [guide-end install]
  bool raised = kest_is_exception_result(r);
  printf("handled before the safepoint: %d, after: %d; the second raised: %s\n", before_safepoint,
         handled, raised ? "yes" : "no");
  return before_safepoint == 0 && handled == 2 && raised ? 0 : 1;
}
