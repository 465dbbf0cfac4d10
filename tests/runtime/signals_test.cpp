// Signals: the C handler only records; the language-level handler runs at a
// safepoint in a thread that holds the runtime, once per delivery recorded.
#include <pthread.h>
#include <signal.h>

#include "host_fixture.h"

using namespace host_test;

namespace {

pthread_t main_thread;
std::atomic<int> runs[NSIG];
std::atomic<int> runs_elsewhere{0};     // not in the test's main thread
std::atomic<int> runs_without_lock{0};  // without holding the domain lock

value count_signal(value /*env*/, value signo) {
  int s = (int)kest_int_of_value(signo);
  if (s > 0 && s < NSIG) runs[s].fetch_add(1);
  if (!pthread_equal(pthread_self(), main_thread)) runs_elsewhere.fetch_add(1);
  if (!kest_domain_lock_is_mine()) runs_without_lock.fetch_add(1);
  return kest_unit;
}

value raise_from_handler(value env, value signo) {
  count_signal(env, signo);
  kest_failwith("raised by a signal handler");
}

class HostSignals : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    main_thread = pthread_self();
  }
  void TearDown() override {
    kest_remove_signal_handler(SIGUSR1);
    kest_remove_signal_handler(SIGUSR2);
  }
  void install(int signo, kest_code code) {
    kest_install_signal_handler(signo, kest_alloc_closure(code, kest_unit));
  }
};

TEST_F(HostSignals, HandlerRunsAtTheNextSafepointNotInTheCHandler) {
  install(SIGUSR1, count_signal);
  kest_collect();  // the installed closure is held by the host, not by us
  raise(SIGUSR1);  // delivered to this thread before raise returns
  EXPECT_EQ(runs[SIGUSR1].load(), 0) << "the language handler ran inside the C handler";
  EXPECT_NE(kest_check_pending_signals(), 0);
  churn(1000);  // allocation may collect, but never runs language code
  EXPECT_EQ(runs[SIGUSR1].load(), 0) << "an allocation ran the language handler";
  kest_poll();
  EXPECT_EQ(runs[SIGUSR1].load(), 1);
  EXPECT_EQ(runs_elsewhere.load(), 0);
  EXPECT_EQ(runs_without_lock.load(), 0);
  EXPECT_EQ(kest_check_pending_signals(), 0);
  kest_poll();
  EXPECT_EQ(runs[SIGUSR1].load(), 1);
}

// Deliveries recorded before the handler gets to run are not merged.
TEST_F(HostSignals, EachRecordedDeliveryRunsItsHandlerOnce) {
  install(SIGUSR1, count_signal);
  install(SIGUSR2, count_signal);
  for (int i = 0; i < 3; i++) raise(SIGUSR1);
  raise(SIGUSR2);
  raise(SIGUSR2);
  EXPECT_EQ(runs[SIGUSR1].load() + runs[SIGUSR2].load(), 0);
  kest_process_pending_actions();
  EXPECT_EQ(runs[SIGUSR1].load(), 3);
  EXPECT_EQ(runs[SIGUSR2].load(), 2);
  EXPECT_EQ(kest_check_pending_signals(), 0);
}

TEST_F(HostSignals, SignalSentFromAnotherThreadReachesThePollingThread) {
  watchdog dog("signal from another thread");
  install(SIGUSR2, count_signal);
  // Aimed at the sender itself, so that the C handler surely runs in a
  // thread bound to no domain (a process-wide kill may land in any thread,
  // and a race detector may hold it back in a thread that stays blocked).
  std::thread sender([] { raise(SIGUSR2); });
  sender.join();
  ASSERT_TRUE(wait_until([] { return runs[SIGUSR2].load() > 0; }));
  EXPECT_EQ(runs[SIGUSR2].load(), 1);
  EXPECT_EQ(runs_elsewhere.load(), 0);
  EXPECT_EQ(runs_without_lock.load(), 0);
}

// Entering a blocking section runs pending handlers first, so their
// exception comes out while the runtime is still held; the no-pending entry
// leaves them for the safepoint after the section.
TEST_F(HostSignals, BlockingSectionEntryRunsPendingHandlersUnlessToldNotTo) {
  install(SIGUSR1, raise_from_handler);
  raise(SIGUSR1);
  bool entered = false;
  value r = protect([&] {
    kest_enter_blocking_section();
    entered = true;
    kest_leave_blocking_section();
    return kest_unit;
  });
  EXPECT_FALSE(entered);
  EXPECT_EQ(formatted(exception_of(r)), "Failure(\"raised by a signal handler\")");
  EXPECT_TRUE(kest_domain_lock_is_mine());
  EXPECT_EQ(runs[SIGUSR1].load(), 1);

  raise(SIGUSR1);
  kest_enter_blocking_section_no_pending();
  EXPECT_FALSE(kest_domain_lock_is_mine());
  kest_leave_blocking_section();
  EXPECT_EQ(runs[SIGUSR1].load(), 1) << "no handler runs in a no-pending entry or in the leave";
  value at_poll = protect([] {
    kest_poll();
    return kest_unit;
  });
  EXPECT_TRUE(kest_exception_is(exception_of(at_poll), KEST_EXN_FAILURE));
  EXPECT_EQ(runs[SIGUSR1].load(), 2);
}

// A signal that lands after the pending actions ran but while the enter hook
// gives the runtime up: the host takes the runtime back, runs the handler,
// and enters again, so no handler waits behind a long blocking call.
std::atomic<int> enter_hooks{0}, leave_hooks{0};
void (*default_enter)(void) = nullptr;
void (*default_leave)(void) = nullptr;

TEST_F(HostSignals, SignalArrivingWhileEnteringIsHandledBeforeTheSectionStarts) {
  install(SIGUSR1, count_signal);
  default_enter = kest_enter_blocking_section_hook;
  default_leave = kest_leave_blocking_section_hook;
  kest_enter_blocking_section_hook = [] {
    default_enter();
    if (enter_hooks.fetch_add(1) == 0) raise(SIGUSR1);
  };
  kest_leave_blocking_section_hook = [] {
    leave_hooks.fetch_add(1);
    default_leave();
  };
  kest_enter_blocking_section();
  const int runs_inside = runs[SIGUSR1].load();
  const int enters = enter_hooks.load(), leaves = leave_hooks.load();
  const bool mine_inside = kest_domain_lock_is_mine();
  kest_leave_blocking_section();
  kest_enter_blocking_section_hook = default_enter;
  kest_leave_blocking_section_hook = default_leave;

  EXPECT_EQ(runs_inside, 1) << "the handler ran before the section began";
  EXPECT_EQ(enters, 2);
  EXPECT_EQ(leaves, 1);
  EXPECT_FALSE(mine_inside);
  EXPECT_EQ(runs_without_lock.load(), 0);
  kest_poll();
  EXPECT_EQ(runs[SIGUSR1].load(), 1);
}

// A signal that arrives while nobody holds the runtime waits for the thread
// that takes it back.
TEST_F(HostSignals, SignalDuringABlockingSectionRunsAfterLeaving) {
  watchdog dog("signal during a blocking section");
  install(SIGUSR1, count_signal);
  {
    kest_blocking_section outside;
    std::thread sender([] { raise(SIGUSR1); });
    sender.join();
    // Whatever the bt thread does meanwhile, the handler is language code.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(runs[SIGUSR1].load(), 0);
  }
  ASSERT_TRUE(wait_until([] { return runs[SIGUSR1].load() > 0; }));
  EXPECT_EQ(runs[SIGUSR1].load(), 1);
  EXPECT_EQ(runs_elsewhere.load(), 0);
}

}  // namespace

namespace {
std::atomic<bool> handler_started{false}, main_polled{false};
value raise_in_domain_one(value, value) {
  if (kest_state->id != 1) return kest_unit;
  handler_started = true;
  while (!main_polled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  kest_failwith("raised in domain 1");
}
}  // namespace

// A handler that raises leaves the other deliveries recorded; a domain whose
// own flag was already clear must still run them (or find none) instead of
// retrying its blocking-section entry for ever.
TEST_F(HostSignals, RaisingHandlerInOneDomainLeavesNoOtherDomainSpinning) {
  watchdog dog("blocking-section entry after a raising handler elsewhere");
  kest_set_signal_delivery(KEST_SIGNALS_TO_ANY_THREAD);  // the handler runs in domain 1
  install(SIGUSR1, raise_in_domain_one);
  body child = [] {
    raise(SIGUSR1);
    raise(SIGUSR1);  // a second delivery stays recorded when the first raises
    kest_poll();
    return kest_unit;
  };
  value h = kest_domain_spawn(closure_of(&child));
  kest_local_roots guard(h);
  {
    // Outside the runtime, so that this domain runs no handler meanwhile.
    kest_blocking_section outside;
    auto limit = std::chrono::steady_clock::now() + kDeadline;
    while (!handler_started && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(handler_started.load());
  kest_poll();  // clears this domain's flag; the handler is busy in domain 1
  main_polled = true;
  // Without a safepoint, until domain 1's handler has raised and left the
  // second delivery recorded.
  auto limit = std::chrono::steady_clock::now() + kDeadline;
  while (kest_check_pending_signals() == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  value r = protect([&] { return kest_domain_join(h); });
  EXPECT_EQ(formatted(exception_of(r)), "Failure(\"raised in domain 1\")");
}

namespace {
value raise_once(value, value) { kest_failwith("join interrupted"); }
}  // namespace

// A join whose blocking-section entry raises (a handler) did not happen: a
// later join still takes the outcome.
TEST_F(HostSignals, JoinInterruptedByAHandlerCanBeRetried) {
  watchdog dog("interrupted join");
  install(SIGUSR1, raise_once);
  body child = [] { return kest_value_of_int(42); };
  value h = kest_domain_spawn(closure_of(&child));
  kest_local_roots guard(h);
  raise(SIGUSR1);
  value first = protect([&] { return kest_domain_join(h); });
  EXPECT_EQ(formatted(exception_of(first)), "Failure(\"join interrupted\")");
  EXPECT_EQ(protect([&] { return kest_domain_join(h); }), kest_value_of_int(42));
}

namespace {
std::atomic<bool> domain_may_end{false};
}  // namespace

// The first thread's join of a domain ends on its handler's exception while
// the domain runs on; the domain's own threads run no handler; a later join
// takes the outcome.
TEST_F(HostSignals, TheFirstThreadsDomainJoinEndsOnItsHandlersException) {
  watchdog dog("a domain join ended by a signal");
  install(SIGUSR1, raise_from_handler);
  body child = [] {
    for (int polls = 0; !domain_may_end.load(); polls++) {
      kest_poll();  // would run a handler, were it this domain's to run
      if (polls == 1000) std::thread([] { raise(SIGUSR1); }).join();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return kest_value_of_int(42);
  };
  value h = kest_domain_spawn(closure_of(&child));
  kest_local_roots guard(h);
  value first = protect([&] { return kest_domain_join(h); });
  EXPECT_EQ(formatted(exception_of(first)), "Failure(\"raised by a signal handler\")");
  EXPECT_EQ(runs[SIGUSR1].load(), 1);
  EXPECT_EQ(runs_elsewhere.load(), 0) << "domain 1 ran the handler";
  domain_may_end = true;
  EXPECT_EQ(protect([&] { return kest_domain_join(h); }), kest_value_of_int(42));
}
