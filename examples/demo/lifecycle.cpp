// Join, a thread killed by an uncaught exception, and named threads as the
// OS shows them.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>

#include "demo.h"
#include "kest/thread.h"

namespace {

long summed = 0;  // written by the summing thread, read after the join

value sum_to_a_million(value, value) {
  long s = 0;
  for (long i = 1; i <= 1'000'000; ++i) {
    s += i;
    // The additions never reach a safepoint by themselves, so the poll every 1024 rounds is what
    // lets this thread answer a tick and hand the runtime over. Without it the other threads of
    // the domain would wait for the whole sum.
    if (i % 1024 == 0) kest_poll();
  }
  summed = s;
  return kest_unit;
}

// Keeps the runtime busy for 5 ms, then raises with no handler above it. kest_failwith does not
// come back, which is why no value is returned.
value catch_fire(value, value) {
  spin_polling_for(5'000'000);
  kest_failwith("disk on fire");
}

// ---- named threads that stay parked until the listing is made --------------
const char* const given_names[] = {"kest-reader", "kest-writer", "kest-name-longer-than-15"};
// Must equal the number of entries in given_names, which the creating loop indexes up to this
// bound.
constexpr int named = 3;
value park_mutex = kest_unit, park_cond = kest_unit;
// Guarded by park_mutex:
int named_and_parked = 0;
bool leave_park = false;
std::set<long> named_tids;

// env: the name, a string
value name_and_park(value env, value) {
  kest::thread::set_name(kest_string_bytes(env));
  kest::mutex::lock(park_mutex);
  // The kernel's thread id, because the entries of /proc/self/task carry that number and the
  // listing looks them up in this set.
  named_tids.insert(syscall(SYS_gettid));
  ++named_and_parked;
  // One condition serves both directions: the main thread waits on it for the count, the parked
  // threads for leave_park. A signal to a single waiter could wake a parked thread and leave the
  // main one asleep.
  kest::condition::broadcast(park_cond);
  while (!leave_park) kest::condition::wait(park_cond, park_mutex);
  kest::mutex::unlock(park_mutex);
  return kest_unit;
}

// Gives an empty string when the file cannot be read, as when the task has ended since the
// directory was listed.
std::string comm_of(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// What a task of this process is, from its name; empty if the demo cannot
// tell. Threads start with their creator's name, which is the program's.
std::string explain_task(long tid, const std::string& comm, bool named_by_us) {
  int domain = -1;
  char rest = 0;
  // Comes before the comparison with the program's name, which the main thread's own name would
  // normally match too.
  if (tid == getpid()) return "the main thread: domain 0's first thread";
  if (named_by_us) return "named by kest::thread::set_name";
  // The trailing %c makes the match exact: "kest-bt-0" converts one item, while "kest-bt-0x"
  // converts two and is turned down.
  if (sscanf(comm.c_str(), "kest-bt-%d%c", &domain, &rest) == 1)
    return "stands in for domain " + std::to_string(domain) + " when its runtime is free";
  if (sscanf(comm.c_str(), "kest-tick-%d%c", &domain, &rest) == 1)
    return "tick thread: asks domain " + std::to_string(domain) + " to switch every " +
           std::to_string(kest::thread::switch_interval()) + " ms";
  if (comm == "kest-signals") return "signal watcher: wakes waiting threads on a signal";
  // Linux keeps at most 15 bytes of a task's name, so the program's name is cut the same way
  // before comparing.
  if (comm == std::string(program_invocation_short_name).substr(0, 15))
    return "a thread that did not name itself";
  return "";
}

}  // namespace

std::vector<demo_result> show_join_exception_and_names() {
  std::vector<demo_result> results;
  char figure[200];

  heading("Join", "A thread sums 1..1000000; the main thread joins it and reads the result.");
  value th = kest::thread::create(kest_alloc_closure(sum_to_a_million, kest_unit));
  kest_local_roots roots(th);
  kest::thread::join(th);
  snprintf(figure, sizeof figure, "thread %ld ended; the joiner read %ld", (long)kest::thread::id(th),
           summed);
  say("   %s\n", figure);
  // 1000000 * 1000001 / 2 = 500000500000.
  results.push_back({"join", figure, summed == 500000500000L});

  heading("Uncaught exception",
          "A thread raises and nobody catches it: it prints the report below on\n"
          "   standard error and ends; its joiner wakes as for any other end.");
  // Starts before the thread exists, since it may raise at any time after its creation.
  stderr_capture capture = capture_stderr();
  th = kest::thread::create(kest_alloc_closure(catch_fire, kest_unit));
  kest::thread::join(th);
  // The report is written before the thread's end wakes the joiner.
  std::string report = end_capture(capture);
  say_captured(report);
  long died = (long)kest::thread::id(th);
  const char* exn = "Failure(\"disk on fire\")";
  std::string expected =
      "Thread " + std::to_string(died) + " killed on uncaught exception " + exn + "\n";
  snprintf(figure, sizeof figure, "thread %ld killed by %s; joiner woke", died, exn);
  say("\n   %s\n", figure);
  // The whole captured text must match, so any extra output on standard error fails the check,
  // including a backtrace; main turns those off.
  results.push_back({"exception", figure, report == expected});

  heading("Named threads",
          "Three threads name themselves and park; /proc/self/task shows every task\n"
          "   of the process:");
  // Registered before the objects are made: creating the condition can trigger a collection while
  // the mutex is reachable only through this variable.
  kest_register_global_root(&park_mutex);
  kest_register_global_root(&park_cond);
  park_mutex = kest::mutex::create();
  park_cond = kest::condition::create();
  value threads = kest_alloc(named, 0);
  value name = kest_unit;
  // name has to survive the allocation of the closure that captures it, and threads the
  // allocations of each later round.
  kest_local_roots more(threads, name);
  for (int i = 0; i < named; ++i) {
    name = kest_alloc_string(given_names[i]);
    kest_modify(&kest_field(threads, i), kest::thread::create(kest_alloc_closure(name_and_park, name)));
  }
  // Held until the listing is done, which also covers the reads of named_tids. Each thread sets
  // its name before it counts itself, so once the count reaches 3 all the names are in place.
  kest::mutex::lock(park_mutex);
  while (named_and_parked < named) kest::condition::wait(park_cond, park_mutex);
  int seen = 0, unexplained = 0, tasks = 0;
  say("   %-7s %-15s  %s\n", "task", "name", "what it is");
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::string comm = comm_of(e->d_name);
      if (comm.empty()) continue;  // ended while we looked
      ++tasks;
      long tid = atol(e->d_name);
      bool ours = named_tids.count(tid) != 0;
      // Counts one of our threads whose name reads back as given, up to the cut:
      // "kest-name-longer-than-15" is expected as "kest-name-longe".
      for (const char* given : given_names)
        if (ours && std::string(given).substr(0, 15) == comm) ++seen;
      std::string what = explain_task(tid, comm, ours);
      unexplained += what.empty();
      say("   %-7s %-15s  %s\n", e->d_name, comm.c_str(), what.empty() ? "?" : what.c_str());
    }
    closedir(dir);
  }
  leave_park = true;
  kest::condition::broadcast(park_cond);
  kest::mutex::unlock(park_mutex);
  // The joins come before the roots are removed, because a waking thread still uses park_mutex and
  // park_cond.
  for (int i = 0; i < named; ++i) kest::thread::join(kest_field(threads, i));
  kest_remove_global_root(&park_mutex);
  kest_remove_global_root(&park_cond);
  snprintf(figure, sizeof figure, "%d of %d names set (one cut to 15 bytes), %d of %d tasks known",
           seen, named, tasks - unexplained, tasks);
  say("\n   %s\n", figure);
  results.push_back({"names", figure, seen == named && unexplained == 0});
  return results;
}
