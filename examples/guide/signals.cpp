// Signals: the C handler only records a delivery; the language handler runs
// later, at a safepoint of domain 0's first thread, and a handler that raises
// ends that thread's join while the joined thread runs on.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "kest/kest.h"
#include "kest/thread.h"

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

// [guide-begin join]
static std::atomic<bool> stop{false};

static value on_sigint(value, value) { kest_failwith("interrupted"); }

static value join_worker(void* worker) {
  kest::thread::join(*(value*)worker);
  return kest_unit;
}
// [guide-end join]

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

  // [guide-begin sigint]
  kest_install_signal_handler(SIGINT, kest_alloc_closure(on_sigint, kest_unit));
  value worker = kest::thread::spawn([] {  // busy until told to stop; SIGINT comes meanwhile
    for (int polls = 0; !stop.load(); polls++) {
      if (polls == 1000) kill(getpid(), SIGINT);
      kest_poll();  // runs no handler: this is not domain 0's first thread
    }
  });
  value exn = kest_unit;
  kest_local_roots roots(worker, exn);
  value joined = kest_protect(join_worker, &worker);  // ends with the handler's exception
  if (kest_is_exception_result(joined)) exn = kest_exception_of_result(joined);  // rooted: the result is no block
  bool worker_alive = kest::thread::alive(worker);  // the worker runs on
  stop = true;
  kest::thread::join(worker);
  kest_remove_signal_handler(SIGINT);
  // [guide-end sigint]
  char* text = exn != kest_unit ? kest_format_exception(exn) : nullptr;
  printf("the join ended with %s; the worker was still running: %s\n", text ? text : "its thread's end",
         worker_alive ? "yes" : "no");
  const bool join_ok = text != nullptr && std::string(text) == "Failure(\"interrupted\")" && worker_alive;
  kest_stat_free(text);
  return before_safepoint == 0 && handled == 2 && raised && join_ok ? 0 : 1;
}
