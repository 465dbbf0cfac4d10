// Threads of the module: creation from closures and callables, identity,
// the uncaught-exception report, and names as the OS shows them.
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kest/fault.h"
#include "module_fixture.h"

namespace {

// ---- closures run once, with unit, seeing their environment -------------

struct run_record {
  int runs = 0;
  value arg = 0;
  intptr_t self_id = -1;
  std::string env_text;
};
run_record records[3];

// env: (index, string)
value record_run(value env, value arg) {
  run_record& r = records[kest_int_of_value(kest_field(env, 0))];
  ++r.runs;
  r.arg = arg;
  r.self_id = kest::thread::id(kest::thread::self());
  r.env_text = kest_string_bytes(kest_field(env, 1));
  return kest_unit;
}

TEST_F(ThreadModule, ClosureThreadsRunOnceWithUnitAndTheirEnvironment) {
  EXPECT_EQ(kest::thread::id(kest::thread::self()), 0) << "the initializing thread is number 0";

  value threads = kest_alloc(3, 0);
  value text = kest_unit, env = kest_unit;
  kest_local_roots roots(threads, text, env);
  for (int i = 0; i < 3; ++i) {
    text = kest_alloc_string(("thread " + std::to_string(i)).c_str());
    env = kest_alloc_2(0, kest_value_of_int(i), text);
    kest_modify(&kest_field(threads, i), kest::thread::create(closure_of(record_run, env)));
  }
  // Collections while the threads are pending must not lose their closures.
  kest_collect();
  std::set<intptr_t> ids;
  for (int i = 0; i < 3; ++i) {
    kest::thread::join(kest_field(threads, i));
    ids.insert(kest::thread::id(kest_field(threads, i)));
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].runs, 1);
    EXPECT_EQ(records[i].arg, kest_unit);
    EXPECT_EQ(records[i].self_id, kest::thread::id(kest_field(threads, i)))
        << "self() inside a thread is that thread's descriptor";
    EXPECT_EQ(records[i].env_text, "thread " + std::to_string(i));
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.count(0), 0u);
  // Joining an ended thread again returns at once.
  kest::thread::join(kest_field(threads, 0));
}

TEST_F(ThreadModule, CallableThreadsOwnWhatTheyCapture) {
  auto token = std::make_shared<int>(0);
  std::string seen;
  int calls = 0;
  value th = kest::thread::spawn([token, label = std::string("callable"), &seen, &calls] {
    ++*token;
    seen = label + " ran";
    ++calls;
  });
  kest_local_roots roots(th);
  kest_collect();  // the pending callable's block is reachable through the thread
  kest::thread::join(th);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, "callable ran");
  EXPECT_EQ(*token, 1);
  EXPECT_EQ(token.use_count(), 1) << "the callable is destroyed once it has run";
}

// What a callable captures is C++ state, not a root: a value captured there
// is freed by the next collection. Without the heap checking mode the thread
// read whatever reused the block (the string read back empty); with it the
// read stops at once, naming the access.
TEST(ThreadModuleRoots, AValueCapturedByACallableIsNoRootAndFailsAtItsFirstRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the statement starts threads
  kest_runtime_params params = kest_default_params();
  params.gc_threshold_words = 1;
  params.gc_check = 1;
  kest_runtime_init(&params);
  kest::thread::init();
  EXPECT_DEATH(
      {
        value text = kest_alloc_string("captured");
        value th = kest::thread::spawn([text] { fprintf(stderr, "read \"%s\"\n", kest_string_bytes(text)); });
        kest_local_roots roots(th);
        kest::thread::join(th);
      },
      "kest_string_bytes: the block at 0x[0-9a-f]+ was freed by the collector");
}

TEST_F(ThreadModule, CallableEndedByPthreadExitStillEndsItsThreadAndIsReleased) {
  auto token = std::make_shared<int>(0);
  value th = kest::thread::spawn([token] {
    ++*token;
    pthread_exit(nullptr);
  });
  kest_local_roots roots(th);
  kest::thread::join(th);  // the exit sequence ran: its status was triggered
  EXPECT_EQ(*token, 1);
  EXPECT_EQ(token.use_count(), 1) << "the unwind destroys the callable too";
  bool ran = false;
  kest::thread::join(kest::thread::spawn([&ran] { ran = true; }));
  EXPECT_TRUE(ran) << "the domain goes on";
}

// What a callable captured; its destructor touches the runtime, as a
// destructor that allocates, locks or calls back would.
struct destruction_probe {
  uint64_t& collections_seen;
  bool& allocated;
  destruction_probe(uint64_t& c, bool& a) : collections_seen(c), allocated(a) {}
  ~destruction_probe() {
    collections_seen = kest_gc_stats().collections;  // counted once a collection is over
    allocated = kest_is_block(kest_alloc_string("made by a destructor"));
  }
};

TEST_F(ThreadModule, CallableOfAThreadThatCannotStartIsDestroyedAfterTheCollection) {
  uint64_t seen = 0;
  bool allocated = false;
  auto probe = std::make_shared<destruction_probe>(seen, allocated);
  std::weak_ptr<destruction_probe> watch = probe;
  kest_fault_inject(KEST_FAULT_STACK, 1);  // the new thread's language stack cannot be made
  std::string raised = raised_by([&] { kest::thread::spawn([probe = std::move(probe)] { (void)probe; }); });
  kest_fault_clear();
  EXPECT_EQ(raised, "OutOfMemory");
  const uint64_t before = kest_gc_stats().collections;
  kest_collect();
  kest::thread::yield();  // the next thread operation destroys what the collector found
  EXPECT_TRUE(watch.expired());
  EXPECT_GT(seen, before) << "destroyed inside the collection";
  EXPECT_TRUE(allocated);
}

// ---- a raising thread reports one line and still wakes its joiners -------

kest_channel* raiser_channel = nullptr;
bool second_joiner_woke = false;

value raise_after_unflushed_output(value, value) {
  // Left in the channel's buffer: the module must flush it before the report.
  raiser_channel = kest_channel_open_fd(2);
  kest_channel_write_string(raiser_channel, "partial output\n");
  kest_failwith("boom");
}

int broken_fd = -1;

value raise_after_output_that_cannot_be_flushed(value, value) {
  broken_fd = dup(2);
  raiser_channel = kest_channel_open_fd(broken_fd);
  kest_channel_write_string(raiser_channel, "never shown\n");
  close(broken_fd);  // the module's flush fails: the report must still come
  kest_failwith("after a broken channel");
}

// env: the descriptor to join
value join_then_note(value env, value) {
  kest::thread::join(env);
  second_joiner_woke = true;
  return kest_unit;
}

struct raising_case {
  const char* name;
  std::function<value()> start;  // makes the raising thread
  std::string output_before;     // what the thread wrote before raising
  std::string rendering;         // the host's rendering of the exception
};

TEST_F(ThreadModule, RaisingThreadReportsOneLineAndWakesItsJoiners) {
  auto capture = std::make_shared<int>(0);
  const raising_case cases[] = {
      {"closure", [] { return kest::thread::create(closure_of(raise_after_unflushed_output)); },
       "partial output\n", "Failure(\"boom\")"},
      {"callable",
       [capture] {
         return kest::thread::spawn([capture] { kest_invalid_argument("bad index"); });
       },
       "", "InvalidArgument(\"bad index\")"},
      {"closure whose output cannot be flushed",
       [] { return kest::thread::create(closure_of(raise_after_output_that_cannot_be_flushed)); },
       "", "Failure(\"after a broken channel\")"},
  };
  for (const raising_case& c : cases) {
    SCOPED_TRACE(c.name);
    second_joiner_woke = false;
    testing::internal::CaptureStderr();
    value raiser = c.start();
    value joiner = kest_unit;
    kest_local_roots roots(raiser, joiner);
    joiner = kest::thread::create(closure_of(join_then_note, raiser));
    kest::thread::join(raiser);
    kest::thread::join(joiner);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.output_before + "Thread " + std::to_string(kest::thread::id(raiser)) +
                       " killed on uncaught exception " + c.rendering + "\n");
    EXPECT_TRUE(second_joiner_woke);
    if (broken_fd >= 0) {
      // Let the channel's last flush succeed so that it can be closed.
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, broken_fd);
      close(devnull);
    }
    if (raiser_channel != nullptr) {
      kest_channel_close(raiser_channel);
      raiser_channel = nullptr;
    }
    if (broken_fd >= 0) {
      close(broken_fd);
      broken_fd = -1;
    }
  }
  EXPECT_EQ(capture.use_count(), 2) << "a callable that raised is destroyed too (one copy in cases)";
}

// ---- the report switch ------------------------------------------------------
// A thread whose outcome the program takes itself (result()) reports
// nothing when its switch is off, whether its creator turned it off before
// it ran or the thread itself did; the switch is on by default, and no other
// thread, nor a thread once ended, may change it.

value raise_no_result(value, value) { kest_failwith("no result"); }
value raise_after_switching_off(value, value) {
  kest::thread::set_reports_uncaught(kest::thread::self(), false);
  kest_failwith("no result");
}
std::atomic<int> handler_calls{0};
value count_handler_call(value, value) {
  handler_calls++;
  return kest_unit;
}

TEST_F(ThreadModule, AThreadWhoseReportIsOffEndsSilentlyAndItsResultRaises) {
  const struct {
    const char* name;
    bool handler;              // with an uncaught handler set
    kest_code body;
    bool creator_turns_off;    // right after create, before the thread runs
    bool reported;
  } cases[] = {
      {"on by default", false, raise_no_result, false, true},
      {"off by its creator", false, raise_no_result, true, false},
      {"off by itself", false, raise_after_switching_off, false, false},
      {"off by its creator, with a handler", true, raise_no_result, true, false},
      {"on, with a handler", true, raise_no_result, false, true},
  };
  value handler = closure_of(count_handler_call);
  kest_local_roots handler_root(handler);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kest::thread::set_uncaught_handler(c.handler ? handler : kest_unit);
    handler_calls = 0;
    testing::internal::CaptureStderr();
    value th = kest::thread::create(closure_of(c.body));
    kest_local_roots roots(th);
    EXPECT_TRUE(kest::thread::reports_uncaught(th)) << "on until someone turns it off";
    if (c.creator_turns_off) {
      kest::thread::set_reports_uncaught(th, false);
      EXPECT_FALSE(kest::thread::reports_uncaught(th));
    }
    EXPECT_EQ(raised_by([&] { kest::thread::result(th); }), "Failure(\"no result\")");
    const std::string err = testing::internal::GetCapturedStderr();
    const bool line = !c.handler && c.reported;
    EXPECT_EQ(err, line ? "Thread " + std::to_string(kest::thread::id(th)) +
                              " killed on uncaught exception Failure(\"no result\")\n"
                        : "");
    EXPECT_EQ(handler_calls.load(), c.handler && c.reported ? 1 : 0);
    EXPECT_EQ(kest::thread::reports_uncaught(th), c.reported) << "as it read when the closure ended";
    EXPECT_EQ(kest::thread::status(th).state, kest::thread::run_state::ended_by_exception);
  }
  kest::thread::set_uncaught_handler(kest_unit);
}

TEST_F(ThreadModule, OnlyTheThreadOrItsCreatorBeforeItRunsSetsTheReportSwitch) {
  static std::atomic<bool> release{false};
  value running = kest::thread::spawn([] {
    while (!release.load()) kest::thread::sleep(0.001);
  });
  value ended = kest::thread::spawn([] {});
  kest_local_roots roots(running, ended);
  kest::thread::join(ended);
  while (kest::thread::status(running).state != kest::thread::run_state::blocked) kest::thread::yield();
  const struct {
    const char* name;
    std::function<void()> call;
    const char* raised;
  } cases[] = {
      {"another thread's, once it runs", [&] { kest::thread::set_reports_uncaught(running, false); },
       "Failure(\"Thread.set_reports_uncaught: only the thread itself, or its creator before it starts, sets its "
       "report switch\")"},
      {"an ended thread's", [&] { kest::thread::set_reports_uncaught(ended, false); },
       "Failure(\"Thread.set_reports_uncaught: the thread's closure is over\")"},
      {"the first thread's", [] { kest::thread::set_reports_uncaught(kest::thread::self(), false); },
       "InvalidArgument(\"Thread.set_reports_uncaught: not a thread the thread module started (nothing reports its "
       "exceptions)\")"},
      {"an integer's", [] { kest::thread::set_reports_uncaught(kest_value_of_int(4), false); },
       "InvalidArgument(\"Thread.set_reports_uncaught: not a thread descriptor\")"},
      {"asked of an integer", [] { kest::thread::reports_uncaught(kest_value_of_int(4)); },
       "InvalidArgument(\"Thread.reports_uncaught: not a thread descriptor\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raised_by(c.call), c.raised);
  }
  EXPECT_TRUE(kest::thread::reports_uncaught(running)) << "the refusals changed nothing";
  EXPECT_FALSE(kest::thread::reports_uncaught(kest::thread::self())) << "nothing reports the first thread's";
  release = true;
  kest::thread::join(running);
}

// ---- names as the OS shows them ------------------------------------------

struct naming {
  pid_t tid = 0;
  bool named = false;
  bool release = false;
};
naming namings[2];
value name_mutex = kest_unit, name_cond = kest_unit;

// env: (index, name)
value name_self_and_wait(value env, value) {
  naming& n = namings[kest_int_of_value(kest_field(env, 0))];
  kest::thread::set_name(kest_string_bytes(kest_field(env, 1)));
  kest::mutex::lock(name_mutex);
  n.tid = (pid_t)syscall(SYS_gettid);
  n.named = true;
  kest::condition::broadcast(name_cond);
  while (!n.release) kest::condition::wait(name_cond, name_mutex);
  kest::mutex::unlock(name_mutex);
  return kest_unit;
}

std::string comm_of(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string line;
  std::getline(in, line);
  return line;
}

TEST_F(ThreadModule, NamesShowInProcWhileTheThreadsLive) {
  kest_register_global_root(&name_mutex);
  kest_register_global_root(&name_cond);
  name_mutex = kest::mutex::create();
  name_cond = kest::condition::create();
  const struct {
    const char* given;
    const char* shown;
  } cases[] = {
      {"worker-7", "worker-7"},
      {"a-name-longer-than-fifteen", "a-name-longer-t"},  // the kernel keeps 15 bytes
  };
  value threads = kest_alloc(2, 0);
  value name = kest_unit, env = kest_unit;
  kest_local_roots roots(threads, name, env);
  for (int i = 0; i < 2; ++i) {
    name = kest_alloc_string(cases[i].given);
    env = kest_alloc_2(0, kest_value_of_int(i), name);
    kest_modify(&kest_field(threads, i), kest::thread::create(closure_of(name_self_and_wait, env)));
  }
  kest::mutex::lock(name_mutex);
  while (!namings[0].named || !namings[1].named) kest::condition::wait(name_cond, name_mutex);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(comm_of(namings[i].tid), cases[i].shown);
  namings[0].release = namings[1].release = true;
  kest::condition::broadcast(name_cond);
  kest::mutex::unlock(name_mutex);
  for (int i = 0; i < 2; ++i) kest::thread::join(kest_field(threads, i));
  kest_remove_global_root(&name_mutex);
  kest_remove_global_root(&name_cond);
}

TEST_F(ThreadModule, SwitchIntervalIsSetWithinItsBoundsOnly) {
  kest::thread::set_switch_interval(5);
  EXPECT_EQ(kest::thread::switch_interval(), 5);
  for (int msec : {0, -3, 1001}) {
    EXPECT_EQ(raised_by([&] { kest::thread::set_switch_interval(msec); }),
              "InvalidArgument(\"Thread.set_switch_interval: not a whole number of milliseconds from 1 to 1000\")")
        << msec;
    EXPECT_EQ(kest::thread::switch_interval(), 5);
  }
}

// A thread kept waiting for a known time: its wait percentiles bound that
// wait, agree with its statistics, and add up into the domain's.
TEST_F(ThreadModule, WaitPercentilesBoundAKnownWait) {
  constexpr auto HOLD = std::chrono::milliseconds(20);
  kest::thread::enable_stats(true);
  {
    kest_blocking_section section;  // this thread's next hold is measured from its start
  }
  const kest::thread::percentiles domain_before = kest::thread::domain_wait_percentiles();
  static std::atomic<bool> waiter_ready{false};
  value waiter = kest_unit;
  kest_local_roots roots(waiter);
  waiter = kest::thread::spawn([] { waiter_ready = true; });
  // The waiter waits for the runtime while this thread holds it, never
  // reaching a safepoint, until it has waited for HOLD.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (kest::thread::domain_stats().waiters == 0 && std::chrono::steady_clock::now() < deadline) {
  }
  const auto end = std::chrono::steady_clock::now() + HOLD;
  while (std::chrono::steady_clock::now() < end) {
  }
  kest::thread::join(waiter);
  const kest::thread::percentiles w = kest::thread::wait_percentiles(waiter);
  const kest::thread::percentiles held = kest::thread::hold_percentiles(kest::thread::self());
  const kest::thread::percentiles domain = kest::thread::domain_wait_percentiles();
  kest::thread::enable_stats(false);
  EXPECT_TRUE(waiter_ready.load());
  EXPECT_EQ(w.count, kest::thread::stats(waiter).acquisitions);
  EXPECT_GE(w.max_ns, (uint64_t)std::chrono::nanoseconds(HOLD).count());
  EXPECT_LE(w.p50_ns, w.p99_ns);
  EXPECT_LE(w.p99_ns, w.max_ns);
  EXPECT_GE(held.max_ns, (uint64_t)std::chrono::nanoseconds(HOLD).count());
  EXPECT_GE(domain.count - domain_before.count, w.count);
  EXPECT_GE(domain.max_ns, w.max_ns);
  EXPECT_GE(kest::thread::domain_hold_percentiles().count, held.count);
}

}  // namespace

// ---- misuse at the boundary ------------------------------------------------

value not_called(value, value) { return kest_unit; }

TEST_F(ThreadModule, ValuesOfTheWrongKindRaiseNamingTheOperation) {
  value m = kest::mutex::create();
  value text = kest_unit, triple = kest_unit;
  kest_local_roots roots(m, text, triple);
  text = kest_alloc_string("not a thread");
  // A block of a descriptor's shape whose last field is no termination status.
  triple = kest_alloc_3(0, kest_value_of_int(1), closure_of(not_called), kest_value_of_int(2));
  const struct {
    const char* name;
    std::function<void()> misuse;
    const char* raised;
  } cases[] = {
      {"join of an integer", [] { kest::thread::join(kest_value_of_int(3)); }, "InvalidArgument(\"Thread.join: not a thread descriptor\")"},
      {"join of unit", [] { kest::thread::join(kest_unit); }, "InvalidArgument(\"Thread.join: not a thread descriptor\")"},
      {"join of a string", [&] { kest::thread::join(text); }, "InvalidArgument(\"Thread.join: not a thread descriptor\")"},
      {"join of a mutex", [&] { kest::thread::join(m); }, "InvalidArgument(\"Thread.join: not a thread descriptor\")"},
      {"join of a look-alike block", [&] { kest::thread::join(triple); }, "InvalidArgument(\"Thread.join: not a thread descriptor\")"},
      {"id of an integer", [] { kest::thread::id(kest_value_of_int(3)); }, "InvalidArgument(\"Thread.id: not a thread descriptor\")"},
      {"id of a string", [&] { kest::thread::id(text); }, "InvalidArgument(\"Thread.id: not a thread descriptor\")"},
      {"create of an integer", [] { kest::thread::create(kest_value_of_int(3)); },
       "InvalidArgument(\"Thread.create: not a closure\")"},
      {"create of a string", [&] { kest::thread::create(text); }, "InvalidArgument(\"Thread.create: not a closure\")"},
      {"set_name of null", [] { kest::thread::set_name(nullptr); }, "InvalidArgument(\"Thread.set_name: no name (a null string)\")"},
      {"stats of a look-alike block", [&] { kest::thread::stats(triple); }, "InvalidArgument(\"Thread.stats: not a thread descriptor\")"},
      {"wait percentiles of a string", [&] { kest::thread::wait_percentiles(text); },
       "InvalidArgument(\"Thread.wait_percentiles: not a thread descriptor\")"},
      {"hold percentiles of a look-alike block", [&] { kest::thread::hold_percentiles(triple); },
       "InvalidArgument(\"Thread.hold_percentiles: not a thread descriptor\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raised_by(c.misuse), c.raised);
  }
  // Nothing was started by the refused creations, and threads still work.
  bool ran = false;
  kest::thread::join(kest::thread::spawn([&ran] { ran = true; }));
  EXPECT_TRUE(ran);
}

// ---- calls from threads that may not make them ---------------------------

struct forbidden_call {
  const char* operation;
  std::function<void()> call;
};

// Each call ends the process with a message naming the operation and the rule.
std::vector<forbidden_call> every_operation(value descr, value clos, value m = kest_unit, value c = kest_unit) {
  return {
      {"Thread.self", [] { kest::thread::self(); }},
      {"Thread.yield", [] { kest::thread::yield(); }},
      {"Thread.join", [descr] { kest::thread::join(descr); }},
      {"Thread.id", [descr] { kest::thread::id(descr); }},
      {"Thread.create", [clos] { kest::thread::create(clos); }},
      {"Thread.create", [] { kest::thread::spawn([] {}); }},
      {"Thread.set_name", [] { kest::thread::set_name("x"); }},
      {"Thread.wait_percentiles", [descr] { kest::thread::wait_percentiles(descr); }},
      {"Thread.domain_wait_percentiles", [] { kest::thread::domain_wait_percentiles(); }},
      {"Thread.local_key", [] { kest::thread::local_key(); }},
      {"Mutex.create", [] { kest::mutex::create(); }},
      {"Mutex.lock", [m] { kest::mutex::lock(m); }},
      {"Mutex.try_lock", [m] { kest::mutex::try_lock(m); }},
      {"Mutex.unlock", [m] { kest::mutex::unlock(m); }},
      {"Condition.create", [] { kest::condition::create(); }},
      {"Condition.wait", [c, m] { kest::condition::wait(c, m); }},
      {"Condition.signal", [c] { kest::condition::signal(c); }},
      {"Condition.broadcast", [c] { kest::condition::broadcast(c); }},
  };
}

TEST(ThreadModuleCaller, OperationsBeforeTheRuntimeExistsAreFatal) {
  for (const forbidden_call& c : every_operation(kest_unit, kest_unit)) {
    SCOPED_TRACE(c.operation);
    EXPECT_DEATH(c.call(), std::string(c.operation) + ": called from a system thread that belongs to no domain");
  }
}

TEST_F(ThreadModule, OperationsFromAThreadOfNoDomainAreFatal) {
  // Re-executed children: a thread made in a forked child of this
  // multithreaded process is not safe under the sanitizers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  value descr = kest::thread::self();
  value clos = closure_of(not_called);
  value m = kest::mutex::create();
  value cond = kest::condition::create();
  kest_local_roots roots(descr, clos, m, cond);
  for (const forbidden_call& c : every_operation(descr, clos, m, cond)) {
    SCOPED_TRACE(c.operation);
    EXPECT_DEATH(std::thread(c.call).join(),
                 std::string(c.operation) + ": called from a system thread that belongs to no domain");
  }
}

// ---- one Thread.Interrupted for the process --------------------------------
// A program may initialize the thread library itself and then start its
// domains, whose first operations then meet: every one must come to the same
// exception (code matches it by identity), made and rooted once.
namespace {
constexpr int racing_domains = 4;
std::atomic<int> domains_at_gate{0};

value interrupted_after_the_gate(value, value) {
  domains_at_gate.fetch_add(1);
  // Polling, so that a collection one of them starts is not held up.
  while (domains_at_gate.load() < racing_domains) kest_poll();
  return kest::thread::interrupted();
}
}  // namespace

TEST(ThreadModuleDomains, DomainsWhoseFirstOperationsMeetShareOneInterruptedException) {
  kest_runtime_params params = kest_default_params();
  kest_runtime_init(&params);
  kest_thread_initialize(kest_unit);
  value d0 = kest_unit, d1 = kest_unit, d2 = kest_unit, d3 = kest_unit;
  kest_local_roots roots(d0, d1, d2, d3);
  value* domains[racing_domains] = {&d0, &d1, &d2, &d3};
  for (value* d : domains) *d = kest_domain_spawn(closure_of(interrupted_after_the_gate));
  // Each domain's result replaces its handle, rooted in the same slot.
  for (value* d : domains) *d = kest_domain_join(*d);
  const value mine = kest::thread::interrupted();
  for (value* d : domains) EXPECT_EQ(*d, mine) << "a domain made an exception of its own";
  EXPECT_EQ(raised_by([&] { kest_raise(mine); }), "Thread.Interrupted");
}
