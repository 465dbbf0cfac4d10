// Every failure path the library has, forced one at a time (wrapped POSIX
// calls, wrapped_calls.h, or the host's fault switch), with what must come of
// it: the error raised (its exception and context), the error number or the
// warning reported, a refused registration, or the fatal message (in a child
// process). After a failure that the caller
// survives, domain 0 is as it was: the same ring and active record, the
// runtime held, the tick thread as before, no stat memory, heap block or
// system thread left over, and only the thread numbers the row states used.
// (Failures tested where their behaviour lives elsewhere: docs/reliability.md.)
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "thread_test_support.h"
#include "wrapped_calls.h"

namespace {

enum class outcome { raised, reported, refused, fatal, fatal_in_fork_child };

struct failure_row {
  const char* name;
  outcome kind;
  // The exception as the host renders it, the error number's text or the
  // warning reported ("refused" for a refusal), or the fatal message.
  const char* expected;
  bool tick_running;   // the domain's tick thread runs before the call, and after it
  int numbers_taken;   // thread numbers the failed call used up
  // Arms the failure and makes the call; returns what came of it, rendered
  // as `expected` is.
  std::function<std::string()> force;
};

void PrintTo(const failure_row& row, std::ostream* os) { *os << row.name; }

int system_threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    closedir(d);
  }
  return n;
}

st_event event_of(value descr) { return *(st_event*)kest_custom_data(kest_field(descr, KEST_DESCR_STATUS)); }
value return_unit(value, value) { return kest_unit; }

// A join of a thread that waits until released (or, with `ended_first`, of
// one that has ended) while `call` fails on its status's mutex or condition
// variable. The rendering adds what went wrong after the failure, if
// anything: the joiner must hold the runtime again, and a later join of the
// same thread must return once it ends.
std::string failed_join(wrapped::call& call, bool on_condition, bool ended_first) {
  static std::atomic<bool> go;
  go = ended_first;
  value d = kest_unit;
  kest_local_roots roots(d);
  d = kt::spawn([] { EXPECT_TRUE(kt::wait_in_runtime([] { return go.load(); })); });
  if (ended_first) {
    EXPECT_TRUE(kt::wait_in_runtime([] { return kt::ring_size(0) == 1; }));
  }
  st_event e = event_of(d);
  call.arm(1, EINVAL, on_condition ? (const void*)&e->triggered : (const void*)&e->lock);
  std::string err = kt::protect([&] { kest_thread_join(d); });
  call.disarm();
  if (!kest_domain_lock_is_mine()) err += " [the joiner does not hold the runtime]";
  go = true;
  std::string again = kt::protect([&] { kest_thread_join(d); });
  if (!again.empty()) err += " [the next join: " + again + "]";
  return err;
}

// kest_c_thread_register from a native thread, armed there by `arm`.
std::string registration(const std::function<void()>& arm) {
  int result = -1;
  std::thread native([&] {
    arm();
    result = kest_c_thread_register();
    kest_fault_clear();
    wrapped::disarm_all();
    if (result == 1) kest_c_thread_unregister();
  });
  {
    kest_blocking_section section;  // registration takes the runtime a moment
    native.join();
  }
  return result == 0 ? "refused" : "registered";
}

std::string spawned_domain_outcome() {
  value handle = kest_unit;
  kest_local_roots roots(handle);
  handle = kest_domain_spawn(kest_alloc_closure(return_unit, kest_unit));
  return kt::protect([&] { kest_domain_join(handle); });
}

// A domain whose set-up fails as its master lock is made: the slot's lock
// must be left unmade, so that the next domain in the slot makes it whole.
std::string failed_master_lock_set_up(wrapped::call& call, int error) {
  call.arm(1, error);
  std::string err = spawned_domain_outcome();
  if (thread_table[1].thread_lock.init) err += " [the slot's master lock is left made]";
  return err;
}

// A termination status made while the failure `arm` sets up is armed.
std::string failed_status(const std::function<void()>& arm) {
  arm();
  return kt::protect([] { kest_thread_new_descriptor(kest_unit); });
}

// create_tick_thread failing at `call`: its error number's text, and a note
// for whatever it left behind: the caller's signal mask changed, or a tick
// thread that the next call does not start. The next call's tick thread is
// stopped again.
std::string failed_tick_thread(wrapped::call& call, int error) {
  sigset_t before, after;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  call.arm(1, error);
  const int rc = create_tick_thread();
  call.disarm();
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  std::string err = rc == 0 ? "no error" : strerror(rc);
  if (sigismember(&before, SIGINT) != sigismember(&after, SIGINT)) err += " [the signal mask changed]";
  if (thread_table[0].tick_thread_running != 0) err += " [it counts as running]";
  if (create_tick_thread() != 0 || thread_table[0].tick_thread_running != 1) err += " [the next call fails]";
  stop_tick_thread();
  return err;
}

// A thread that names itself while the kernel refuses, with the runtime's
// warnings on or off: what it writes to standard error. (A thread of its
// own, whose status, name and all, goes once it is joined and collected.)
std::string failed_naming(int warnings) {
  static std::string raised;
  static bool kept;
  kest_set_runtime_warnings(warnings);
  testing::internal::CaptureStderr();
  value t = kt::spawn([] {
    value name = kest_alloc_string("refused");
    kest_local_roots roots(name);
    wrapped::name_call.arm(1, EINVAL);
    raised = kt::protect([&] { kest_set_current_thread_name(name); });
    kept = std::string(kest_string_bytes(kest_thread_name(kest_thread_self(kest_unit)))) == "refused";
  });
  kest_local_roots roots(t);
  kt::join(t);
  std::string out = testing::internal::GetCapturedStderr();
  if (!raised.empty()) out += " [raised " + raised + "]";
  if (!kept) out += " [the name is lost]";
  return out;
}

// A thread of domain 0 that waits for its master lock, which this thread
// holds; returns once it counts as a waiter. With the longest patience it
// sleeps on the lock's condition variable for the whole row, rather than
// asking for a switch.
std::thread master_lock_waiter() {
  kest_thread_set_switch_patience(KEST_THREAD_SWITCH_PATIENCE_MAX_USEC);
  std::thread waiter([] {
    kest_init_domain_self(0);
    thread_lock_acquire(0);
    thread_lock_release(0);
  });
  // Asleep, not only counted: a waiter counts itself before its first sleep,
  // and a failure armed in between would meet that sleep instead. Read under
  // the mutex, which the waiter gives up only inside its wait.
  EXPECT_TRUE(kt::wait_outside([] {
    return kt::read_under_mutex(kt::domain0_lock(), [] { return kt::domain0_lock().sleepers == 1; });
  }));
  return waiter;
}

// Forks with the failure armed; this process exits 3 if the child ended
// with the fatal error's abort, 1 if it went on.
std::string fork_child_dies(const std::function<void()>& arm) {
  arm();
  pid_t pid = kest_fork();
  if (pid == 0) _exit(0);
  int status = kt::wait_for_child(pid);
  _exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT ? 3 : 1);
}

using wrapped::cond_clockwait;
using wrapped::cond_init;
using wrapped::cond_signal;
using wrapped::cond_wait;
using wrapped::mutex_init;
using wrapped::mutex_lock;
using wrapped::mutex_unlock;
using wrapped::sigmask;
using wrapped::thread_create;

const char* const kOutOfMemory = "OutOfMemory";

const failure_row rows[] = {
    // Domain set-up, in a spawned domain's first thread.
    {"SetUpRecordAllocation", outcome::raised, kOutOfMemory, false, 0,
     [] {
       // Armed in the new domain's own thread as its set-up begins (the fault
       // switch is per thread): the set-up's first stat allocation is the
       // record's.
       kest_domain_initialize_hook = [] {
         kest_fault_inject(KEST_FAULT_STAT_ALLOC, 1);
         kest_thread_domain_initialize_hook();
       };
       std::string got = spawned_domain_outcome();
       kest_domain_initialize_hook = kest_thread_domain_initialize_hook;
       return got;
     }},
    {"SetUpMasterLockMutex", outcome::raised,
     "SystemError(\"kest_thread_domain_initialize_hook: Resource temporarily unavailable\")", false, 0,
     [] { return failed_master_lock_set_up(mutex_init, EAGAIN); }},
    {"SetUpMasterLockCondition", outcome::raised,
     "SystemError(\"kest_thread_domain_initialize_hook: Cannot allocate memory\")", false, 0,
     [] { return failed_master_lock_set_up(cond_init, ENOMEM); }},
    {"SetUpFirstThreadDescriptor", outcome::raised, "SystemError(\"Thread.create: Resource temporarily unavailable\")",
     false, 0,
     [] {
       mutex_init.arm(2, EAGAIN);  // the master lock's, then the termination status's
       return spawned_domain_outcome();
     }},
    // A termination status, at each step of its making: no thread number is
    // used up.
    {"StatusAllocation", outcome::raised, "SystemError(\"Thread.create: Cannot allocate memory\")", false, 0,
     [] { return failed_status([] { kest_fault_inject(KEST_FAULT_STAT_ALLOC, 1); }); }},
    {"StatusMutex", outcome::raised, "SystemError(\"Thread.create: Resource temporarily unavailable\")", false, 0,
     [] { return failed_status([] { mutex_init.arm(1, EAGAIN); }); }},
    {"StatusCondition", outcome::raised, "SystemError(\"Thread.create: Device or resource busy\")", false, 0,
     [] { return failed_status([] { cond_init.arm(1, EBUSY); }); }},
    // Resource exhaustion: no system thread left for a domain or its helper.
    {"SpawnNoThreadForTheDomain", outcome::raised,
     "SystemError(\"kest_domain_spawn: Resource temporarily unavailable\")", false, 0,
     [] {
       kest_fault_inject(KEST_FAULT_THREAD, 1);
       return kt::protect([] { kest_domain_spawn(kest_alloc_closure(return_unit, kest_unit)); });
     }},
    {"SpawnNoThreadForTheBtThread", outcome::raised,
     "SystemError(\"kest_domain_spawn: cannot start the domain's bt thread: Resource temporarily unavailable\")",
     false, 0,
     [] {
       kest_fault_inject(KEST_FAULT_THREAD, 2);
       return kt::protect([] { kest_domain_spawn(kest_alloc_closure(return_unit, kest_unit)); });
     }},
    // Joining: the status's own calls.
    {"JoinLock", outcome::raised, "SystemError(\"Thread.join: Invalid argument\")", true, 1,
     [] { return failed_join(mutex_lock, false, false); }},
    {"JoinWait", outcome::raised, "SystemError(\"Thread.join: Invalid argument\")", true, 1,
     [] { return failed_join(cond_wait, true, false); }},
    {"JoinUnlock", outcome::raised, "SystemError(\"Thread.join: Invalid argument\")", true, 1,
     [] { return failed_join(mutex_unlock, false, true); }},
    // The tick thread: each step of its start, which the next call retries.
    {"TickThreadSleeperMutex", outcome::reported, "Resource temporarily unavailable", false, 0,
     [] { return failed_tick_thread(mutex_init, EAGAIN); }},
    {"TickThreadSleeperCondition", outcome::reported, "Cannot allocate memory", false, 0,
     [] { return failed_tick_thread(cond_init, ENOMEM); }},
    {"TickThreadSystemThread", outcome::reported, "Resource temporarily unavailable", false, 0,
     [] { return failed_tick_thread(thread_create, EAGAIN); }},
    // Naming: the kernel's refusal is a warning, written only while the
    // runtime's warnings are on; the name is kept all the same.
    {"NamingWithWarnings", outcome::reported, "[vorn] error while setting thread name: Invalid argument\n", true, 1,
     [] { return failed_naming(1); }},
    {"NamingWithoutWarnings", outcome::reported, "", true, 1, [] { return failed_naming(0); }},
    // Thread creation.
    {"CreateTickThreadMask", outcome::raised, "SystemError(\"Thread.create: Invalid argument\")", false, 0,
     [] {
       sigmask.arm(1, EINVAL);
       return kt::protect([] { kest_thread_new(kt::closure_of([] {})); });
     }},
    {"CreateNoSystemThreadLeft", outcome::raised,
     "SystemError(\"Thread.create: Resource temporarily unavailable\")", true, 1,
     [] {
       thread_create.arm(1, EAGAIN);
       return kt::protect([] { kest_thread_new(kt::closure_of([] {})); });
     }},
    // Registration of native threads: each failure is a refusal (the number
    // a registering thread takes before it waits stays used).
    {"RegisterNoTickThread", outcome::refused, "refused", false, 1,
     [] { return registration([] { thread_create.arm(1, EAGAIN); }); }},
    {"RegisterTickThreadMask", outcome::refused, "refused", false, 1,
     [] { return registration([] { sigmask.arm(1, EINVAL); }); }},
    {"RegisterRecordAllocation", outcome::refused, "refused", true, 1,
     [] { return registration([] { kest_fault_inject(KEST_FAULT_STACK, 1); }); }},
    // The master lock's own calls.
    // An uncontended acquire or release does not use the mutex: each row
    // makes the path it fails contended.
    {"AcquireLock", outcome::fatal, "st_masterlock_acquire: pthread_mutex_lock failed on the master lock: Invalid argument",
     false, 0,
     [] {
       mutex_lock.arm(1, EINVAL, &kt::domain0_lock().lock);
       std::thread waiter([] {
         kest_init_domain_self(0);
         thread_lock_acquire(0);
       });
       waiter.join();
       return std::string();
     }},
    {"AcquireWait", outcome::fatal,
     "st_masterlock_acquire: pthread_cond_clockwait failed on the master lock: Invalid argument", false, 0,
     [] {
       cond_clockwait.arm(1, EINVAL, &kt::domain0_lock().is_free);
       std::thread waiter([] {
         kest_init_domain_self(0);
         thread_lock_acquire(0);
       });
       waiter.join();
       return std::string();
     }},
    {"ReleaseLock", outcome::fatal, "st_masterlock_release: pthread_mutex_lock failed on the master lock: Invalid argument",
     false, 0,
     [] {
       std::thread waiter = master_lock_waiter();
       mutex_lock.arm(1, EINVAL, &kt::domain0_lock().lock);
       thread_lock_release(0);
       waiter.join();
       return std::string();
     }},
    {"ReleaseUnlock", outcome::fatal,
     "st_masterlock_release: pthread_mutex_unlock failed on the master lock: Operation not permitted", false, 0,
     [] {
       std::thread waiter = master_lock_waiter();
       mutex_unlock.arm(1, EPERM, &kt::domain0_lock().lock);
       thread_lock_release(0);
       waiter.join();
       return std::string();
     }},
    {"ReleaseSignal", outcome::fatal, "st_masterlock_release: pthread_cond_signal failed on the master lock: Invalid argument",
     false, 0,
     [] {
       std::thread waiter = master_lock_waiter();
       cond_signal.arm(1, EINVAL, &kt::domain0_lock().is_free);
       thread_lock_release(0);
       waiter.join();
       return std::string();
     }},
    {"YieldSignal", outcome::fatal, "st_thread_yield: pthread_cond_signal failed on the master lock: Invalid argument",
     false, 0,
     [] {
       std::thread waiter = master_lock_waiter();
       cond_signal.arm(1, EINVAL, &kt::domain0_lock().is_free);
       st_thread_yield(&kt::domain0_lock());
       waiter.join();
       return std::string();
     }},
    {"YieldWait", outcome::fatal, "st_thread_yield: pthread_cond_clockwait failed on the master lock: Invalid argument",
     false, 0,
     [] {
       std::thread waiter = master_lock_waiter();  // already inside its wait
       cond_clockwait.arm(1, EINVAL, &kt::domain0_lock().is_free);
       st_thread_yield(&kt::domain0_lock());
       waiter.join();
       return std::string();
     }},
    // The tick thread's signal mask, and termination.
    {"TickThreadMaskRestore", outcome::fatal,
     "create_tick_thread: cannot restore the caller's signal mask: Invalid argument", false, 0,
     [] {
       sigmask.arm(2, EINVAL);  // the block works, the restore fails
       create_tick_thread();
       return std::string();
     }},
    {"TerminationSignal", outcome::fatal,
     "kest_threadstatus_terminate: cannot signal the thread's termination: Invalid argument", false, 0,
     [] {
       value status = kest_threadstatus_new();
       mutex_lock.arm(1, EINVAL, &(*(st_event*)kest_custom_data(status))->lock);
       kest_threadstatus_terminate(status);
       return std::string();
     }},
    // Fork children.
    {"ForkChildMasterLock", outcome::fatal_in_fork_child, "Unix.fork: failed to reinitialize master lock", false, 0,
     [] { return fork_child_dies([] { mutex_init.arm(1, EAGAIN); }); }},
    {"ForkChildEvents", outcome::fatal_in_fork_child, "Unix.fork: failed to reinitialize termination events", false,
     0,
     [] {
       return fork_child_dies([] { cond_init.arm(2, ENOMEM); });  // the master lock's, then the main status's
     }},
    {"ForkChildNoBtThread", outcome::fatal_in_fork_child, "cannot start the bt thread of domain 0", false, 0,
     [] { return fork_child_dies([] { kest_fault_inject(KEST_FAULT_THREAD, 1); }); }},
};

class FailurePath : public kt::ThreadsTest, public testing::WithParamInterface<failure_row> {};

TEST_P(FailurePath, EndsAsStatedAndLeavesTheDomainAsItWas) {
  const failure_row& row = GetParam();
  if (row.kind == outcome::fatal) {
    // Re-executed children: threads made in a forked child of this
    // multithreaded process are not safe under the sanitizers.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(row.force(), row.expected);
    return;
  }
  if (row.kind == outcome::fatal_in_fork_child) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(row.force(), testing::ExitedWithCode(3), row.expected);
    return;
  }
  if (row.tick_running) kt::start_settled_tick_thread();
  kest_collect();
  const intptr_t live = kest_stat_live_count();
  const uint64_t blocks = kest_gc_stats().live_blocks;
  const uintptr_t next_id = thread_next_id.load();
  const int threads = system_threads();
  kest_thread_t main = thread_table[0].active_thread;

  EXPECT_EQ(row.force(), row.expected);
  kest_fault_clear();
  wrapped::disarm_all();

  EXPECT_TRUE(kest_domain_lock_is_mine());
  EXPECT_EQ(thread_table[0].active_thread, main);
  EXPECT_EQ(kt::ring_size(0), 1);
  EXPECT_EQ(thread_table[0].tick_thread_running, row.tick_running ? 1 : 0);
  EXPECT_EQ(thread_next_id.load() - next_id, (uintptr_t)row.numbers_taken);
  EXPECT_TRUE(kt::wait_in_runtime([&] { return system_threads() == threads; }))
      << system_threads() << " system threads, " << threads << " before";
  // Twice: a block a finalizer's record kept through the first is gone by
  // the second.
  kest_collect();
  kest_collect();
  EXPECT_EQ(kest_stat_live_count(), live);
  EXPECT_EQ(kest_gc_stats().live_blocks, blocks);
}

INSTANTIATE_TEST_SUITE_P(EveryFailure, FailurePath, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<failure_row>& info) { return std::string(info.param.name); });

}  // namespace
