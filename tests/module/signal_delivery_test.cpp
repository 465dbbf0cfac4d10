// Where signal handlers run: in domain 0's first thread, whose waits end on
// a handler's exception whatever the other threads do meanwhile; or, when
// the program chooses so, in whichever thread gets to a safepoint first.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "../runtime/host_fixture.h"
#include "kest/sync.h"
#include "module_fixture.h"

namespace {

pthread_t first_thread;
std::atomic<int> handled{0};
std::atomic<int> handled_elsewhere{0};  // not in the first thread

value on_signal(value, value) {
  handled++;
  if (!pthread_equal(pthread_self(), first_thread)) handled_elsewhere++;
  kest_failwith("signalled");
}

value counting_handler(value, value) {
  handled++;
  if (!pthread_equal(pthread_self(), first_thread)) handled_elsewhere++;
  return kest_unit;
}

constexpr const char* kHandlerRaised = "Failure(\"signalled\")";

// A thread's descriptor that other threads read: a global root.
value first_descr = kest_unit;

bool first_blocked_in(const char* label) {
  const kest::thread::thread_status s = kest::thread::status(first_descr);
  return s.state == kest::thread::run_state::blocked && s.blocked_in != nullptr && std::string(s.blocked_in) == label;
}

class SignalDelivery : public ThreadModule {
 protected:
  void SetUp() override {
    ThreadModule::SetUp();
    first_thread = pthread_self();
    kest_register_global_root(&first_descr);
    first_descr = kest::thread::self();
    kest::thread::set_switch_interval(5);  // the waiter takes the runtime back sooner
  }
};

// The first thread joins a thread that runs on (polling) while three others
// sleep; SIGINT comes, sent by the running one once the join and the sleeps
// have begun; the handler raises. Every time, the join ends with the
// handler's exception, no other thread runs the handler, and every other
// thread goes on as it was.
TEST_F(SignalDelivery, SigintEndsTheFirstThreadsJoinEveryTime) {
  // A wait the signal did not end waits for a thread a handler killed.
  host_test::watchdog dog("the first thread's joins");
  kest_install_signal_handler(SIGINT, closure_of(on_signal));
  static std::atomic<bool> stop{false};
  static value sleepers[3];
  static std::string slept[3];
  for (value& s : sleepers) {
    s = kest_unit;
    kest_register_global_root(&s);
  }
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    stop = false;
    for (int i = 0; i < 3; i++)
      sleepers[i] = kest::thread::spawn([i] { slept[i] = raised_by([] { kest::thread::sleep(3600); }); });
    value runner = kest::thread::spawn([] {
      bool sent = false;
      while (!stop.load()) {
        if (!sent && first_blocked_in("Thread.join") &&
            std::all_of(std::begin(sleepers), std::end(sleepers),
                        [](value s) { return kest::thread::status(s).state == kest::thread::run_state::blocked; })) {
          kill(getpid(), SIGINT);
          sent = true;
        }
        kest_poll();
      }
    });
    kest_local_roots roots(runner);
    EXPECT_EQ(raised_by([&] { kest::thread::join(runner); }), kHandlerRaised);
    EXPECT_TRUE(kest::thread::alive(runner)) << "the runner goes on";
    stop = true;
    kest::thread::join(runner);
    for (value s : sleepers) {
      EXPECT_EQ(kest::thread::status(s).state, kest::thread::run_state::blocked) << "a sleeper was woken";
      kest::thread::interrupt(s);
      kest::thread::join(s);
    }
    for (const std::string& how : slept) EXPECT_EQ(how, "Thread.Interrupted") << "a sleep ended by what ended it";
  }
  EXPECT_EQ(handled.load(), kRounds);
  EXPECT_EQ(handled_elsewhere.load(), 0);
  kest_remove_signal_handler(SIGINT);
  for (value& s : sleepers) kest_remove_global_root(&s);
}

// Each wait of the first thread ends on the handler's exception, the signal
// sent by another thread once the wait has begun; that thread, which waits
// too, is not disturbed.
TEST_F(SignalDelivery, EveryWaitOfTheFirstThreadEndsOnTheHandlersException) {
  host_test::watchdog dog("the first thread's waits");
  kest_install_signal_handler(SIGUSR1, closure_of(on_signal));
  static value m = kest_unit, c = kest_unit, q = kest_unit, sender = kest_unit;
  for (value* root : {&m, &c, &q, &sender}) kest_register_global_root(root);
  m = kest::mutex::create();
  c = kest::condition::create();
  q = kest::queue::create();
  static std::atomic<bool> first_done{false};
  static bool sender_holds_m;
  const struct {
    const char* label;
    bool sender_holds_m;  // the wait is for the mutex the sender holds
    void (*wait)();
  } waits[] = {
      {"Thread.join", false, [] { kest::thread::join(sender); }},
      {"Mutex.lock", true, [] { kest::mutex::lock(m); }},
      {"Condition.wait",
       false,
       [] {
         kest::mutex::lock(m);
         struct unlock_after {
           ~unlock_after() { kest::mutex::unlock(m); }
         } unlocked;
         kest::condition::wait(c, m);
       }},
      {"Queue.pop", false, [] { kest::queue::pop(q); }},
      {"Thread.sleep", false, [] { kest::thread::sleep(3600); }},
  };
  for (const auto& w : waits) {
    SCOPED_TRACE(w.label);
    static const char* label;
    label = w.label;
    first_done = false;
    sender_holds_m = w.sender_holds_m;
    static std::atomic<bool> holding{false};
    holding = false;
    sender = kest::thread::spawn([] {
      if (sender_holds_m) kest::mutex::lock(m);
      holding = true;
      while (!first_blocked_in(label)) kest::thread::sleep(0.001);
      kill(getpid(), SIGUSR1);
      while (!first_done.load()) kest::thread::sleep(0.001);  // a wait too: the signal is not its
      if (sender_holds_m) kest::mutex::unlock(m);
    });
    {
      // Outside, in no wait of the module's: the sender sends only once the
      // wait below has begun.
      kest_blocking_section outside;
      while (!holding.load()) usleep(1000);
    }
    EXPECT_EQ(raised_by(w.wait), kHandlerRaised);
    first_done = true;
    kest::thread::join(sender);
    EXPECT_EQ(kest::thread::status(sender).state, kest::thread::run_state::ended) << "the sender was not disturbed";
  }
  EXPECT_EQ(handled_elsewhere.load(), 0);
  kest_remove_signal_handler(SIGUSR1);
  for (value* root : {&m, &c, &q, &sender}) kest_remove_global_root(root);
}

// While the first thread is outside the runtime in a blocking call that no
// signal cuts short, a thread that polls leaves the delivery recorded; the
// handler runs once the first thread is back. With KEST_SIGNALS_TO_ANY_THREAD
// the polling thread runs it.
TEST_F(SignalDelivery, HandlersRunInTheFirstThreadUnlessAnyThreadIsChosen) {
  kest_install_signal_handler(SIGUSR2, closure_of(counting_handler));
  for (int where : {KEST_SIGNALS_TO_FIRST_THREAD, KEST_SIGNALS_TO_ANY_THREAD}) {
    SCOPED_TRACE(where == KEST_SIGNALS_TO_FIRST_THREAD ? "first thread" : "any thread");
    ASSERT_EQ(kest_set_signal_delivery(where), 0);
    EXPECT_EQ(kest_signal_delivery(), where);
    handled = 0;
    handled_elsewhere = 0;
    static std::atomic<bool> polled_after{false};
    polled_after = false;
    value poller = kest::thread::spawn([] {
      while (kest_signals_are_pending.load() == 0 && handled.load() == 0) kest_poll();
      // The delivery is recorded: a thread that runs handlers runs it at its
      // first safepoint; this one polls many times over.
      for (int i = 0; i < 1000 && handled.load() == 0; i++) kest_poll();
      polled_after = true;
    });
    kest_local_roots roots(poller);
    {
      kest_blocking_section outside;  // a plain blocking section: no signal ends it
      kill(getpid(), SIGUSR2);
      while (!polled_after.load()) usleep(1000);
    }
    EXPECT_EQ(handled_elsewhere.load(), where == KEST_SIGNALS_TO_ANY_THREAD ? 1 : 0);
    kest_poll();  // the first thread's safepoint
    EXPECT_EQ(handled.load(), 1) << "run once, wherever it ran";
    kest::thread::join(poller);
  }
  EXPECT_EQ(kest_set_signal_delivery(2), EINVAL);
  EXPECT_EQ(kest_signal_delivery(), KEST_SIGNALS_TO_ANY_THREAD) << "a refused choice changes nothing";
  kest_remove_signal_handler(SIGUSR2);
}

// In a fork child the thread that forked is the child's first thread: it
// runs the handlers, whichever thread it was in the parent.
TEST_F(SignalDelivery, TheForkingThreadRunsTheChildsHandlers) {
  kest_install_signal_handler(SIGUSR2, closure_of(counting_handler));
  static int child_status = -1;
  value forker = kest::thread::spawn([] {
    const pid_t pid = kest_fork();
    if (pid == 0) {
      const int runs = kest_runs_signal_handlers();
      handled = 0;
      raise(SIGUSR2);
      kest_poll();
      _exit(runs == 1 && handled.load() == 1 ? 0 : 1);
    }
    child_status = wait_for_child(pid);
  });
  kest_local_roots roots(forker);
  kest::thread::join(forker);
  ASSERT_TRUE(WIFEXITED(child_status));
  EXPECT_EQ(WEXITSTATUS(child_status), 0);
  kest_remove_signal_handler(SIGUSR2);
}

}  // namespace
