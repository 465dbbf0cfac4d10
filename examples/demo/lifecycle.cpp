// Join, a thread killed by an uncaught exception, and named threads as the
// OS shows them.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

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
    if (i % 1024 == 0) kest_poll();
  }
  summed = s;
  return kest_unit;
}

value catch_fire(value, value) {
  spin_polling_for(5'000'000);
  kest_failwith("disk on fire");
}

// ---- named threads that stay parked until the listing is made --------------
const char* const given_names[] = {"kest-reader", "kest-writer", "kest-name-longer-than-15"};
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
  named_tids.insert(syscall(SYS_gettid));
  ++named_and_parked;
  kest::condition::broadcast(park_cond);
  while (!leave_park) kest::condition::wait(park_cond, park_mutex);
  kest::mutex::unlock(park_mutex);
  return kest_unit;
}

std::string comm_of(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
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
  results.push_back({"join", figure, summed == 500000500000L});

  heading("Uncaught exception",
          "A thread raises and nobody catches it: the thread prints the report below and ends,\n"
          "   and its joiner wakes as for any other end.");
  th = kest::thread::create(kest_alloc_closure(catch_fire, kest_unit));
  kest::thread::join(th);
  snprintf(figure, sizeof figure, "thread %ld was killed by Failure(\"disk on fire\"); its joiner woke",
           (long)kest::thread::id(th));
  say("   %s\n", figure);
  results.push_back({"exception", figure, true});

  heading("Named threads", "Three threads name themselves and park; /proc/self/task shows:");
  kest_register_global_root(&park_mutex);
  kest_register_global_root(&park_cond);
  park_mutex = kest::mutex::create();
  park_cond = kest::condition::create();
  value threads = kest_alloc(named, 0);
  value name = kest_unit;
  kest_local_roots more(threads, name);
  for (int i = 0; i < named; ++i) {
    name = kest_alloc_string(given_names[i]);
    kest_modify(&kest_field(threads, i), kest::thread::create(kest_alloc_closure(name_and_park, name)));
  }
  kest::mutex::lock(park_mutex);
  while (named_and_parked < named) kest::condition::wait(park_cond, park_mutex);
  int seen = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      bool ours = named_tids.count(atol(e->d_name)) != 0;
      std::string comm = comm_of(e->d_name);
      say("   task %-8s %-16s %s\n", e->d_name, comm.c_str(), ours ? "<- named by kest::thread::set_name" : "");
      for (const char* given : given_names)
        if (ours && std::string(given).substr(0, 15) == comm) ++seen;
    }
    closedir(dir);
  }
  leave_park = true;
  kest::condition::broadcast(park_cond);
  kest::mutex::unlock(park_mutex);
  for (int i = 0; i < named; ++i) kest::thread::join(kest_field(threads, i));
  kest_remove_global_root(&park_mutex);
  kest_remove_global_root(&park_cond);
  snprintf(figure, sizeof figure, "%d of %d names seen in /proc/self/task (cut to 15 bytes)", seen, named);
  say("\n   %s\n", figure);
  results.push_back({"names", figure, seen == named});
  return results;
}
