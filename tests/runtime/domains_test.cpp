// Domains: results and exceptions through join, the domain limit, double
// joins, slot reuse, and the initialize and stop hooks.
#include <dirent.h>
#include <errno.h>

#include <mutex>
#include <vector>

#include "host_fixture.h"
#include "kest/fault.h"

using namespace host_test;

namespace {

// Spawns `*b` as a domain, joins it under a handler: a value or an exception
// result.
value spawn_and_join(body* b) {
  value handle = kest_domain_spawn(closure_of(b));
  kest_local_roots guard(handle);
  return protect([&] { return kest_domain_join(handle); });
}

// ---- what comes back through join ---------------------------------------
struct join_case {
  const char* name;
  value (*run)();                // the domain's body
  void (*check)(value result);   // given join's value or exception result
};

// Garbage made in a domain that has stopped must still be swept, once.
constexpr int64_t kChildGarbage = 500, kChildKept = 600;

const join_case join_cases[] = {
    {"Integer", [] { return kest_value_of_int(6 * 7); },
     [](value r) { EXPECT_EQ(r, kest_value_of_int(42)); }},
    {"BlockMadeInTheDomain",
     [] {
       for (int i = 0; i < 50; i++) make_tracked(kChildGarbage + i);
       value kept = make_tracked(kChildKept), text = kest_unit;
       kest_local_roots guard(kept, text);
       text = kest_alloc_string("made in a domain that is gone");
       return kest_alloc_2(3, kept, text);
     },
     [](value r) {
       ASSERT_FALSE(kest_is_exception_result(r));
       kest_local_roots guard(r);
       for (int round = 0; round < 3; round++) {
         churn(5000);
         kest_collect();
       }
       EXPECT_EQ(kest_tag_of(r), 3u);
       EXPECT_EQ(tracked_id(kest_field(r, 0)), kChildKept);
       EXPECT_EQ(string_of(kest_field(r, 1)), "made in a domain that is gone");
       EXPECT_EQ(finalized(kChildKept), 0);
       for (int i = 0; i < 50; i++) EXPECT_EQ(finalized(kChildGarbage + i), 1) << i;
       // Once nothing holds the result (nor the handle), it goes, once.
       r = kest_unit;
       for (int round = 0; round < 4; round++) kest_collect();
       EXPECT_EQ(finalized(kChildKept), 1);
     }},
    {"Failure", []() -> value { kest_failwith("boom in a domain"); },
     [](value r) {
       value exn = exception_of(r);
       EXPECT_TRUE(kest_exception_is(exn, KEST_EXN_FAILURE)) << formatted(exn);
       EXPECT_EQ(string_of(kest_exception_arg(exn)), "boom in a domain");
     }},
    {"OwnException",
     []() -> value { kest_raise(kest_exception_new("HostTest.Own", kest_value_of_int(7))); },
     [](value r) {
       value exn = exception_of(r);
       EXPECT_EQ(formatted(exn), "HostTest.Own(7)");
     }},
};

// Names the row in test listings (instead of its bytes).
void PrintTo(const join_case& row, std::ostream* os) { *os << row.name; }

class HostJoin : public HostTest, public testing::WithParamInterface<join_case> {};

TEST_P(HostJoin, ReturnsTheDomainsOutcome) {
  watchdog dog("spawn and join");
  body b = GetParam().run;
  value r = spawn_and_join(&b);
  GetParam().check(r);
  EXPECT_TRUE(wait_until([] { return kest_num_domains_running.load() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, HostJoin, testing::ValuesIn(join_cases),
                         [](const testing::TestParamInfo<join_case>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(HostTest, SecondJoinOfAHandleFails) {
  body b = [] { return kest_value_of_int(1); };
  value handle = kest_domain_spawn(closure_of(&b));
  kest_local_roots guard(handle);
  EXPECT_EQ(kest_domain_join(handle), kest_value_of_int(1));
  value again = protect([&] { return kest_domain_join(handle); });
  EXPECT_TRUE(kest_exception_is(exception_of(again), KEST_EXN_FAILURE));
}

// A value of another kind is refused in the caller: the new domain would call
// a non-closure, and a join would follow any block's data as its record.
TEST_F(HostTest, SpawnAndJoinRefuseValuesOfTheWrongKind) {
  body b = [] { return kest_unit; };
  value text = kest_alloc_string("not code"), clos = kest_unit;
  kest_local_roots guard(text, clos);
  clos = closure_of(&b);
  const int running = kest_num_domains_running.load();
  const struct {
    const char* name;
    value (*call)(value);
    value arg;
    const char* raised;
  } cases[] = {
      {"spawn of an integer", kest_domain_spawn, kest_value_of_int(3), "InvalidArgument(\"kest_domain_spawn: not a closure\")"},
      {"spawn of a string", kest_domain_spawn, text, "InvalidArgument(\"kest_domain_spawn: not a closure\")"},
      {"join of an integer", kest_domain_join, kest_value_of_int(3), "InvalidArgument(\"kest_domain_join: not a domain handle\")"},
      {"join of a closure", kest_domain_join, clos, "InvalidArgument(\"kest_domain_join: not a domain handle\")"},
      {"join of another custom block", kest_domain_join, make_tracked(1),
       "InvalidArgument(\"kest_domain_join: not a domain handle\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatted(exception_of(protect([&] { return c.call(c.arg); }))), c.raised);
    EXPECT_EQ(kest_num_domains_running.load(), running) << "nothing was started";
  }
}

// ---- the domain limit and slot reuse ------------------------------------
class HostFourDomains : public HostParamsTest {
 protected:
  void adjust(kest_runtime_params& p) override { p.max_domains = 4; }
};

TEST_F(HostFourDomains, SpawningPastTheLimitFailsAndFreedSlotsAreReused) {
  watchdog dog("domain limit");
  ASSERT_EQ(kest_params->max_domains, 4);
  gate release;
  std::atomic<int> started{0};
  std::atomic<kest_domain_state*> state_of[4] = {};
  body blocker = [&] {
    state_of[kest_state->id].store(kest_state);
    started.fetch_add(1);
    release.wait();
    return kest_value_of_int(kest_state->id);
  };
  value h1 = kest_domain_spawn(closure_of(&blocker)), h2 = kest_unit, h3 = kest_unit;
  kest_local_roots guard(h1, h2, h3);
  h2 = kest_domain_spawn(closure_of(&blocker));
  h3 = kest_domain_spawn(closure_of(&blocker));
  EXPECT_EQ(kest_num_domains_running.load(), 4);

  value refused = protect([&] { return kest_domain_spawn(closure_of(&blocker)); });
  value exn = exception_of(refused);
  EXPECT_TRUE(kest_exception_is(exn, KEST_EXN_FAILURE)) << formatted(exn);
  EXPECT_EQ(kest_num_domains_running.load(), 4) << "a refused spawn is not counted";

  ASSERT_TRUE(wait_until([&] { return started.load() == 3; }));
  release.open();
  // Slots are taken lowest first.
  EXPECT_EQ(kest_domain_join(h1), kest_value_of_int(1));
  EXPECT_EQ(kest_domain_join(h2), kest_value_of_int(2));
  EXPECT_EQ(kest_domain_join(h3), kest_value_of_int(3));
  ASSERT_TRUE(wait_until([] { return kest_num_domains_running.load() == 1; }));

  // The freed slots, and their state records, serve new domains.
  body where = [&] {
    EXPECT_EQ(kest_state, state_of[kest_state->id].load()) << "the slot's record is reused";
    return kest_value_of_int(kest_state->id);
  };
  EXPECT_EQ(spawn_and_join(&where), kest_value_of_int(1));
  EXPECT_EQ(spawn_and_join(&where), kest_value_of_int(1));
}

// ---- a start that cannot be made ------------------------------------------
// kest_domain_spawn makes the domain's language stack and its first thread's
// profiler state, then starts two system threads, the domain's own and then
// its bt thread. Any of them failing is the spawn's SystemError: nothing of
// the domain ran, its slot is free again and no thread is left behind.
struct thread_fault_case {
  const char* name;
  kest_fault_site site;
  unsigned nth;          // which call of the site fails
  const char* context;   // what the message names
  int error;
};
const thread_fault_case thread_fault_cases[] = {
    {"LanguageStack", KEST_FAULT_STACK, 1, "kest_domain_spawn: cannot allocate the domain's language stack: ", ENOMEM},
    {"ProfilerState", KEST_FAULT_MEMPROF, 1, "kest_domain_spawn: cannot allocate the domain's profiler state: ",
     ENOMEM},
    {"DomainThread", KEST_FAULT_THREAD, 1, "kest_domain_spawn: ", EAGAIN},
    {"BtThread", KEST_FAULT_THREAD, 2, "kest_domain_spawn: cannot start the domain's bt thread: ", EAGAIN},
};
void PrintTo(const thread_fault_case& row, std::ostream* os) { *os << row.name; }

int system_threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

class HostTwoDomains : public HostParamsTest, public testing::WithParamInterface<thread_fault_case> {
 protected:
  void adjust(kest_runtime_params& p) override { p.max_domains = 2; }
};

TEST_P(HostTwoDomains, StartThatCannotBeMadeFailsTheSpawnAndFreesTheSlot) {
  const thread_fault_case& c = GetParam();
  watchdog dog("spawn whose start cannot be made");
  const int threads_before = system_threads();
  std::atomic<int> ran{0};
  body where = [&] {
    ran.fetch_add(1);
    return kest_value_of_int(kest_state->id);
  };
  // More failures than there are slots: a slot kept by a failed spawn shows.
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    kest_fault_inject(c.site, c.nth);
    value exn = exception_of(protect([&] { return kest_domain_spawn(closure_of(&where)); }));
    ASSERT_TRUE(kest_exception_is(exn, KEST_EXN_SYSTEM_ERROR)) << formatted(exn);
    EXPECT_EQ(string_of(kest_exception_arg(exn)), std::string(c.context) + std::strerror(c.error));
    EXPECT_EQ(kest_num_domains_running.load(), 1);
  }
  kest_fault_clear();
  EXPECT_EQ(ran.load(), 0);
  // Checked before any spawn succeeds: a later domain's bt thread shares the
  // slot's stop flag and would take stray bt threads with it.
  EXPECT_TRUE(wait_until([&] { return system_threads() == threads_before; }))
      << system_threads() << " system threads, " << threads_before << " before";
  EXPECT_EQ(spawn_and_join(&where), kest_value_of_int(1)) << "the slot is free again";
  kest_collect();  // the failed spawns' handles and records go
}

INSTANTIATE_TEST_SUITE_P(Starts, HostTwoDomains, testing::ValuesIn(thread_fault_cases),
                         [](const testing::TestParamInfo<thread_fault_case>& info) {
                           return std::string(info.param.name);
                         });

// ---- hooks ----------------------------------------------------------------
std::mutex events_lock;
std::vector<std::string> events;  // guarded by events_lock
void note(const std::string& e) {
  std::lock_guard<std::mutex> g(events_lock);
  events.push_back(e);
}
std::vector<std::string> noted() {
  std::lock_guard<std::mutex> g(events_lock);
  return events;
}
std::string thread_view(const char* who) {
  return std::string(who) + " running=" + std::to_string(kest_num_domains_running.load()) +
         " mine=" + std::to_string(kest_domain_lock_is_mine()) +
         " bt=" + std::to_string(kest_bt_is_self()) +
         " blocking=" + std::to_string(kest_bt_is_in_blocking_section()) +
         " id=" + std::to_string(kest_state->id);
}

TEST_F(HostTest, InitializeAndStopHooksBracketTheDomainsClosure) {
  watchdog dog("domain hooks");
  kest_domain_initialize_hook = [] { note(thread_view("initialize")); };
  kest_domain_stop_hook = [] { note(thread_view("stop")); };
  body b = [] {
    note(thread_view("closure"));
    return kest_unit;
  };
  EXPECT_EQ(spawn_and_join(&b), kest_unit);
  std::vector<std::string> expected = {
      "initialize running=2 mine=1 bt=0 blocking=0 id=1",
      "closure running=2 mine=1 bt=0 blocking=0 id=1",
      "stop running=2 mine=1 bt=0 blocking=0 id=1",
  };
  EXPECT_EQ(noted(), expected);
}

TEST_F(HostTest, InitializeHookThatRaisesEndsTheDomainWithItsException) {
  watchdog dog("failing initialize hook");
  kest_domain_initialize_hook = [] {
    note("initialize");
    kest_failwith("domain set-up refused");
  };
  kest_domain_stop_hook = [] { note("stop"); };
  body b = [] {
    note("closure");
    return kest_unit;
  };
  value exn = exception_of(spawn_and_join(&b));
  EXPECT_EQ(formatted(exn), "Failure(\"domain set-up refused\")");
  EXPECT_EQ(noted(), std::vector<std::string>{"initialize"});
  EXPECT_TRUE(wait_until([] { return kest_num_domains_running.load() == 1; }));

  // The slot is free again.
  kest_domain_initialize_hook = [] {};
  EXPECT_EQ(spawn_and_join(&b), kest_unit);
}

}  // namespace

// The exception a domain ends with is held only by the host while the stop
// hook runs; collections meanwhile (a stop hook joins threads in blocking
// sections, where other domains collect) must keep it whole.
TEST_F(HostTest, DomainExceptionSurvivesCollectionsDuringTheStopHook) {
  watchdog dog("exception across the stop hook");
  kest_domain_stop_hook = [] {
    for (int i = 0; i < 3; i++) kest_collect();
    churn(5000);  // reuse whatever the sweep freed
  };
  body b = []() -> value { kest_failwith("raised before the stop hook"); };
  value exn = exception_of(spawn_and_join(&b));
  EXPECT_EQ(formatted(exn), "Failure(\"raised before the stop hook\")");
}
