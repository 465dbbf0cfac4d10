// Joins that could never end: a cycle of joins is refused in the thread whose
// join would close it, and in a fork child a thread that did not survive
// reads ended and is joined at once.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "module_fixture.h"

namespace {

bool blocked_in_join(value th) {
  const kest::thread::thread_status s = kest::thread::status(th);
  return s.state == kest::thread::run_state::blocked && s.blocked_in != nullptr &&
         std::string(s.blocked_in) == "Thread.join";
}

// The descriptors the threads of a case join, by index; 0 is the main thread.
value ring[4] = {kest_unit, kest_unit, kest_unit, kest_unit};
std::string outcomes[4];

struct join_step {
  int joiner, joined;  // indices into ring; the main thread is 0
};

struct cycle_case {
  const char* what;
  int threads;                   // spawned, as ring[1..threads]
  std::vector<join_step> steps;  // made in order, each once the one before waits
  int closer;                    // the joiner that is refused; -1: none
};
// A spawned thread with no step ends once the last step's joiner waits.

const cycle_case cycles[] = {
    {"a thread joins the main thread, which joins it", 1, {{0, 1}, {1, 0}}, 1},
    {"a cycle of two threads", 2, {{1, 2}, {2, 1}}, 2},
    {"a cycle of three threads", 3, {{1, 2}, {2, 3}, {3, 1}}, 3},
    {"a chain closes no cycle: the main thread joins 1, which joins 2, which joins 3", 3, {{2, 3}, {1, 2}, {0, 1}},
     -1},
};

const cycle_case* current;

// Thread k makes its step (if any) once the step before it waits, then ends.
value run_step(value env, value) {
  const int k = (int)kest_int_of_value(env);
  bool has_step = false;
  for (const join_step& s : current->steps) has_step |= s.joiner == k;
  if (k != 0 && !has_step && !eventually([] { return blocked_in_join(ring[current->steps.back().joiner]); }))
    outcomes[k] = "the last step never waited";
  for (size_t i = 0; i < current->steps.size(); i++) {
    const join_step& s = current->steps[i];
    if (s.joiner != k) continue;
    if (i > 0) {
      if (!eventually([&] { return blocked_in_join(ring[current->steps[i - 1].joiner]); })) {
        outcomes[k] = "the step before never waited";
        return kest_unit;
      }
    }
    outcomes[k] = raised_by([&] { kest::thread::join(ring[s.joined]); });
  }
  return kest_unit;
}

TEST_F(ThreadModule, AJoinThatWouldCloseACycleRaisesNamingBothThreadsAndTheOthersEnd) {
  for (value& v : ring) kest_register_global_root(&v);
  for (const cycle_case& c : cycles) {
    SCOPED_TRACE(c.what);
    current = &c;
    for (auto& o : outcomes) o = "no join";
    ring[0] = kest::thread::self();
    for (int k = 1; k <= c.threads; k++) ring[k] = kest::thread::create(closure_of(run_step, kest_value_of_int(k)));
    run_step(kest_value_of_int(0), kest_unit);  // the main thread's step, if it has one
    for (int k = 1; k <= c.threads; k++) kest::thread::join(ring[k]);
    for (const join_step& s : c.steps) {
      SCOPED_TRACE("thread " + std::to_string(s.joiner) + " joining " + std::to_string(s.joined));
      if (s.joiner != c.closer) {
        EXPECT_EQ(outcomes[s.joiner], "") << "its join ended as the thread it joined did";
        continue;
      }
      const std::string expected = "Failure(\"Thread.join: thread " + std::to_string(kest::thread::id(ring[s.joined])) +
                                   " waits, through joins, for this thread (" +
                                   std::to_string(kest::thread::id(ring[s.joiner])) +
                                   ") to end: joining it would wait for ever\")";
      EXPECT_EQ(outcomes[s.joiner], expected);
    }
  }
  for (value& v : ring) kest_remove_global_root(&v);
}

// An edge goes when its join ends by an interrupt: the thread it joined may
// then join the interrupted one.
TEST_F(ThreadModule, AJoinEndedByAnInterruptLeavesNoEdgeBehind) {
  for (value& v : ring) kest_register_global_root(&v);
  static std::atomic<bool> release{false};
  ring[0] = kest::thread::self();
  ring[1] = kest::thread::spawn([] {
    outcomes[1] = raised_by([] { kest::thread::join(ring[0]); });
    while (!release.load()) kest::thread::sleep(0.001);
  });
  ASSERT_TRUE(eventually([] { return blocked_in_join(ring[1]); }));
  EXPECT_TRUE(kest::thread::interrupt(ring[1]));
  ASSERT_TRUE(eventually([] { return outcomes[1] == "Thread.Interrupted"; }));
  release = true;
  EXPECT_EQ(raised_by([] { kest::thread::join(ring[1]); }), "");
  for (value& v : ring) kest_remove_global_root(&v);
}

// Joins that close a cycle of waits that ends by itself: a timed join in it
// (it times out), or a join whose thread has an interrupt to raise (it is
// ending). None is refused: each waits for what it joins, as any join.
struct ending_case {
  const char* what;
  double thread_waits;  // thread 1's join of the main thread: seconds, or <0 for untimed
  double main_waits;    // the main thread's join of thread 1, once thread 1 waits: the same
  bool interrupt_first;  // the main thread interrupts thread 1 right before its join
  const char* thread_outcome;
  const char* main_outcome;
};

const ending_case endings[] = {
    {"the thread's join is timed; the main thread's untimed", 0.5, -1, false, "timed out", "joined"},
    {"the thread's join is untimed; the main thread's timed", -1, 0.05, false, "Thread.Interrupted", "timed out"},
    {"the thread's join is interrupted, then joined at once", -1, -1, true, "Thread.Interrupted", "joined"},
};

TEST_F(ThreadModule, AJoinThatClosesACycleOfWaitsThatEndsIsNoCycle) {
  for (value& v : ring) kest_register_global_root(&v);
  ring[0] = kest::thread::self();
  for (const ending_case& c : endings) {
    SCOPED_TRACE(c.what);
    static const ending_case* now;
    now = &c;
    outcomes[1] = "unset";
    ring[1] = kest::thread::spawn([] {
      std::string joined = "joined";
      const std::string raised = raised_by([&] {
        if (now->thread_waits < 0) {
          kest::thread::join(ring[0]);
        } else if (!kest::thread::join_for(ring[0], now->thread_waits)) {
          joined = "timed out";
        }
      });
      outcomes[1] = raised.empty() ? joined : raised;
    });
    ASSERT_TRUE(eventually([] { return blocked_in_join(ring[1]); }));
    if (c.interrupt_first) {
      EXPECT_TRUE(kest::thread::interrupt(ring[1]));
    }
    std::string joined = "joined";
    const std::string raised = raised_by([&] {
      if (c.main_waits < 0) {
        kest::thread::join(ring[1]);
      } else if (!kest::thread::join_for(ring[1], c.main_waits)) {
        joined = "timed out";
      }
    });
    EXPECT_EQ(raised.empty() ? joined : raised, c.main_outcome);
    // A join still waiting is ended, so that the next case starts alone.
    if (kest::thread::alive(ring[1])) kest::thread::interrupt(ring[1]);
    kest::thread::join(ring[1]);
    EXPECT_EQ(outcomes[1], c.thread_outcome);
  }
  for (value& v : ring) kest_remove_global_root(&v);
}

// The joined thread takes its interrupt while the joiner looks at the graph:
// it runs in a domain of its own, and its INTERRUPTED hook (the interrupt is
// off its queue, not raised yet) holds it until the main thread's join has
// either waited or been refused, and the main thread joins only once it is
// held there. The edge of a join whose interrupt was taken is gone: the main
// thread's join waits for the thread's end.
std::atomic<uintptr_t> taking_number{UINTPTR_MAX};
std::atomic<bool> interrupt_taken{false}, main_joins{false}, main_waits{false}, main_refused{false};

void hold_while_the_main_thread_joins(const kest_thread_event* e, void*) {
  if (e->kind == KEST_THREAD_EVENT_SUSPENDED && e->thread_number == 0 && main_joins.load()) main_waits = true;
  if (e->kind != KEST_THREAD_EVENT_INTERRUPTED || e->thread_number != taking_number.load()) return;
  interrupt_taken = true;
  for (int ms = 0; ms < 20'000 && !main_waits.load() && !main_refused.load(); ms++) usleep(1000);
}

std::atomic<bool> joiner_made{false};  // ring[1] is written: the domains share no runtime

value join_the_main_thread_in_domain(value, value) {
  kest::thread::init();
  ring[1] = kest::thread::spawn([] { outcomes[1] = raised_by([] { kest::thread::join(ring[0]); }); });
  joiner_made = true;
  kest::thread::join(ring[1]);
  return kest_unit;
}

TEST_F(ThreadModule, AJoinWhoseInterruptWasTakenLeavesNoEdgeForAnotherDomainsJoiner) {
  for (value& v : ring) kest_register_global_root(&v);
  ring[0] = kest::thread::self();
  kest_thread_event_hook_t hook =
      kest_thread_add_event_hook(hold_while_the_main_thread_joins, KEST_THREAD_EVENT_ALL, nullptr);
  ASSERT_NE(hook, 0);
  value domain = kest_domain_spawn(closure_of(join_the_main_thread_in_domain));
  kest_local_roots root(domain);
  ASSERT_TRUE(eventually([] { return joiner_made.load() && blocked_in_join(ring[1]); }));
  taking_number = (uintptr_t)kest::thread::id(ring[1]);
  EXPECT_TRUE(kest::thread::interrupt(ring[1]));
  ASSERT_TRUE(eventually([] { return interrupt_taken.load(); }));
  main_joins = true;
  const std::string raised = raised_by([] { kest::thread::join(ring[1]); });
  main_refused = !raised.empty();
  EXPECT_EQ(raised, "");
  kest::thread::join(ring[1]);
  kest_domain_join(domain);
  EXPECT_EQ(outcomes[1], "Thread.Interrupted");
  EXPECT_EQ(kest_thread_remove_event_hook(hook), 0);
  for (value& v : ring) kest_remove_global_root(&v);
}

// ---- fork child -------------------------------------------------------------

std::atomic<bool> parked{false};

// In the child: `lost`, parked in a wait at the fork, reads ended and is
// joined at once; `finished`, whose closure was over, gives its result.
int check_lost_in_child(value lost, value finished) {
  int failed = 0;
  const kest::thread::thread_status s = kest::thread::status(lost);
  if (s.state != kest::thread::run_state::ended || s.blocked_in == nullptr ||
      std::string(s.blocked_in) != "did not survive the fork")
    failed |= 1;
  if (kest::thread::alive(lost)) failed |= 2;
  kest::thread::join(lost);  // returns at once: a hang fails the parent's wait
  if (!kest::thread::join_for(lost, std::numeric_limits<double>::infinity())) failed |= 4;
  if (raised_by([&] { kest::thread::result(lost); }).find("Thread.result: the thread did not survive the fork") ==
      std::string::npos)
    failed |= 8;
  value listed = kest::thread::list();
  for (uintptr_t i = 0; i < kest_wosize_of(listed); i++)
    if (kest_field(listed, i) == lost || kest_field(listed, i) == finished) failed |= 16;
  if (kest_int_of_value(kest::thread::result(finished)) != 7) failed |= 32;
  return failed;
}

TEST_F(ThreadModule, InAForkChildAThreadThatDidNotSurviveReadsEndedAndIsJoinedAtOnce) {
  value lost = kest_unit, finished = kest_unit, m = kest_unit;
  kest_local_roots roots(lost, finished, m);
  m = kest::mutex::create();
  kest::mutex::lock(m);
  lost = kest::thread::create(closure_of(
      [](value env, value) {
        parked = true;
        kest::mutex::lock(env);  // parked here at the fork
        kest::mutex::unlock(env);
        return kest_unit;
      },
      m));
  finished = kest::thread::create(closure_of([](value, value) { return kest_value_of_int(7); }));
  ASSERT_TRUE(eventually([&] {
    return parked.load() && kest::thread::status(lost).state == kest::thread::run_state::blocked &&
           !kest::thread::alive(finished);
  }));
  pid_t pid = kest_fork();
  if (pid == 0) _exit(check_lost_in_child(lost, finished));
  const int status = wait_for_child(pid);
  EXPECT_TRUE(WIFEXITED(status)) << "the child hung or died: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits)";
  kest::mutex::unlock(m);
  kest::thread::join(lost);
  EXPECT_EQ(kest_int_of_value(kest::thread::result(finished)), 7);
}

}  // namespace
