// The count of the library's live threads, and the end of a fork child
// whose threads have all ended.
#include <stdlib.h>
#include <unistd.h>

#include "kest/thread_cancellation.h"
#include "st_stubs.h"

// The library's threads alive in the process: every record whose system
// thread runs (domains' first threads, language threads, registered native
// threads). A thread is counted in before it can end, and out as it leaves
// for good (seq_cst RMWs). Outside a fork child, domain 0's first thread
// keeps it above 0 for the process's whole life; in a fork child it starts
// at 1 (the forking thread), and once it is 0 with no domain but domain 0
// running, the child ends, as any process whose threads have all ended:
// exit status 0, channels flushed. Without that the child would live on in
// the host's service threads.
//
// A domain counts for the runtime (kest_num_domains_running) from its spawn,
// but its first thread counts in here only once it runs its set-up, and a
// stopped domain leaves the runtime's count only after its stop: the count
// at 0 with another domain running means one is starting or ending, and
// the end waits for it (await_the_end).
namespace {
std::atomic<int> live_threads{0};
}  // namespace

void count_in_a_thread() { live_threads.fetch_add(1, std::memory_order_seq_cst); }
// True for the thread that took the count to 0.
bool count_out_a_thread() { return live_threads.fetch_sub(1, std::memory_order_seq_cst) == 1; }
bool only_domain_0_runs() { return kest_num_domains_running.load(std::memory_order_seq_cst) == 1; }

// Outside the runtime, with the count at 0: returns once a thread counts in
// (a domain that was starting runs; the end is someone else's), or ends the
// process once only domain 0 runs (a domain that was ending is gone).
void await_the_end() {
  // The sleep is a cancellation point, and the callers are a thread's last
  // steps (an exit sequence, a key destructor), where an unwind must not
  // begin.
  kest_thread_cancellation_off no_cancellation;
  for (;;) {
    if (live_threads.load(std::memory_order_seq_cst) != 0) return;
    if (only_domain_0_runs()) {
      kest_flush_all_channels();
      exit(0);
    }
    usleep(1000);
  }
}
void* await_the_end_in_a_thread(void*) {
  await_the_end();
  return nullptr;
}


void live_threads_restart_in_fork_child(void) { live_threads.store(1, std::memory_order_seq_cst); }
