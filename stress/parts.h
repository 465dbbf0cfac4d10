// The parts the mix and the scenarios are made of: language workers, native
// threads, the signal storm, the shared log channel and fork children.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "stress.h"

namespace stress {

// ---- language workers (workers.cpp) -----------------------------------------
// Starts a worker thread of the caller's domain at `depth` (0 for a domain's
// first thread's children, deeper ones make fewer children), from a closure
// or a callable at random. Returns its descriptor, or unit when the run makes
// no more threads.
value start_worker(rng& r, int depth);
// The work of a domain's first thread: workers of its own, some of them left
// running when it returns, so the domain's stop has threads to wait for.
value domain_main(value env, value arg);

// Long-lived threads for the scenarios: they run until stop_switchers().
// "switch" threads yield, poll, allocate and block; "writer" threads write
// records through the log channel, holding its mutex often.
enum switcher_kind { SWITCHER_SWITCH, SWITCHER_WRITE, SWITCHER_BLOCK };
value start_switcher(switcher_kind kind);
// How many switchers have started running their loop (each holding the
// runtime once, done with its start-up).
int switchers_started();
void stop_switchers();
void reset_switchers();

// Starts a helper thread of the caller's domain that runs body(env, arg)
// (`env` a value, rooted by the thread; `arg` a word), counted live and as a
// task like every worker. Returns its descriptor, or unit when the run makes
// no more threads (too many live, or no task left).
value start_helper(value env, void (*body)(value env, uintptr_t arg), uintptr_t arg);

// ---- the synchronization kit (kit.cpp) -----------------------------------------
// One round of a kit object shared by the caller and helper threads it
// makes and joins: values through a queue (each popped exactly once, in order
// per pusher, the consumers ending on Queue.Closed), a semaphore (never more
// holders than its count), or a barrier (each round's indices 0..n-1 with one
// last). A broken rule is a violation.
void kit_round(rng& r);
// The kit objects the rounds made (each a block with a finalizer).
uint64_t kit_blocks_made();

// ---- interrupts (interrupts.cpp) ----------------------------------------------
// One round: a helper the caller makes is interrupted while it stands in a
// state chosen at random (a lock, a condition wait, a join, a sleep, language
// code, a defer scope, its end), and what it saw and left is checked; timed
// waits that run out and short sleeps follow now and then.
void interrupt_round(rng& r);
// The mutexes and conditions the rounds made (each a block with a finalizer).
uint64_t interrupt_blocks_made();
// After the run: every interrupt sent was raised once, or dropped with its
// thread.
void check_interrupts();

// ---- native threads (natives.cpp) --------------------------------------------
// `threads` native threads that each register, run language code in domain 0,
// publish their descriptor and unregister, `rounds` times; `joiners` language
// threads of domain 0 join the published descriptors meanwhile. Started and
// finished by a thread holding domain 0's runtime.
void natives_start(int threads, int rounds, int joiners);
void natives_finish();

// ---- signals (signals.cpp) ---------------------------------------------------
void signals_install();
// A sender thread sends signals to the process, at most one outstanding per
// signal number (so that no delivery is merged with another), until `limit`
// were sent or signals_finish.
void signals_start(uint64_t limit);
// Holding the runtime: stops the sender and waits until every signal sent was
// handled.
void signals_finish();
void signals_remove();
// Called first by threads that end before the run does. ThreadSanitizer
// holds a signal that reaches a thread until that thread's next call into
// the C library, and drops it if the thread ends first; under it such
// threads block the run's signals, which then reach the long-lived ones.
// Elsewhere every thread receives them.
void thread_ends_early();
// Around the making of such threads, so that they start with the signals
// blocked too (a thread starts with its maker's mask).
class making_early_ending_threads {
 public:
  making_early_ending_threads();
  ~making_early_ending_threads();
  making_early_ending_threads(const making_early_ending_threads&) = delete;
  making_early_ending_threads& operator=(const making_early_ending_threads&) = delete;

 private:
  sigset_t saved_;
};
bool signals_all_sent();

// ---- misuse at the boundary (misuse.cpp) ------------------------------------
// The misuse scenario: runs each case in a child (this program again, with
// --misuse-case), checks how it ended and what it wrote; 0 when all held.
int run_misuse();
// In the child: makes the named case's mistake.
int misuse_child(const char* name);

// ---- the shared log channel (log.cpp) ----------------------------------------
// One channel on a temporary file, written by parent threads and fork children
// in fixed-size records, so that the file shows any byte written twice.
void log_open();
void log_parent_record();  // holding the runtime
void log_child_record(unsigned fork_index, unsigned n);
void log_flush();
// The child of fork `fork_index` exited 0 having written `records` records.
void log_expect_child(unsigned fork_index, unsigned records);
void log_check();  // after the run: flushes and reads the file
void log_close();

// ---- the watchdog (watchdog.cpp) ------------------------------------------
// Started before the run's scenario, stopped after it: a run that makes no
// progress for two minutes is reported (with the seed) and aborted.
void watchdog_start();
void watchdog_stop();
// The run's operation counts, and the command that replays it.
void print_counts();
void print_replay();

// ---- fork children (forks.cpp) -----------------------------------------------
// Forks once (one domain running, holding its runtime); the child makes and
// joins threads of its own (not under ThreadSanitizer, which cannot follow
// them), writes records, uses a module mutex, collects and exits 0. The
// parent checks that it did so within 5 s.
void fork_once();

}  // namespace stress
