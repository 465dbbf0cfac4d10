// Blocking sections with the host's default hooks, the hand-over of a
// domain's runtime between two system threads, and external interrupts.
#include <cerrno>

#include "host_fixture.h"

using namespace host_test;

namespace {

struct lock_view {
  bool mine;
  int in_blocking_section;
  int bt_is_self;
  bool operator==(const lock_view&) const = default;
};
lock_view look() {
  return {kest_domain_lock_is_mine(), kest_bt_is_in_blocking_section() != 0,
          kest_bt_is_self() != 0};
}
std::ostream& operator<<(std::ostream& os, const lock_view& v) {
  return os << "{mine=" << v.mine << " blocking=" << v.in_blocking_section << " bt=" << v.bt_is_self
            << "}";
}
const lock_view kHolding{true, 0, 0}, kOutside{false, 1, 0};

// Both ways in; errno set before entering survives the enter, errno set
// inside survives the leave.
struct enter_case {
  const char* name;
  void (*enter)();
};
const enter_case enter_cases[] = {
    {"Enter", kest_enter_blocking_section},
    {"EnterNoPending", kest_enter_blocking_section_no_pending},
};

// Names the row in test listings (instead of its bytes).
void PrintTo(const enter_case& row, std::ostream* os) { *os << row.name; }

class HostBlocking : public HostTest, public testing::WithParamInterface<enter_case> {};

TEST_P(HostBlocking, DefaultHooksReleaseAndRetakeTheDomainLockKeepingErrno) {
  EXPECT_EQ(look(), kHolding);
  errno = EILSEQ;
  GetParam().enter();
  int after_enter = errno;
  lock_view inside = look();
  errno = ETIMEDOUT;
  kest_leave_blocking_section();
  int after_leave = errno;

  EXPECT_EQ(after_enter, EILSEQ);
  EXPECT_EQ(after_leave, ETIMEDOUT);
  EXPECT_EQ(inside, kOutside);
  EXPECT_EQ(look(), kHolding);

  // And again, scoped, after a collection in between.
  kest_collect();
  {
    kest_blocking_section outside;
    EXPECT_EQ(look(), kOutside);
  }
  EXPECT_EQ(look(), kHolding);
}

// A thread library's hooks take mutexes and wait on conditions, any of which
// may set errno; the caller of the blocking section must not see that.
void (*saved_enter_hook)(void) = nullptr;
void (*saved_leave_hook)(void) = nullptr;

TEST_P(HostBlocking, ErrnoSurvivesHooksThatClobberIt) {
  saved_enter_hook = kest_enter_blocking_section_hook;
  saved_leave_hook = kest_leave_blocking_section_hook;
  kest_enter_blocking_section_hook = [] {
    saved_enter_hook();
    errno = EBADF;
  };
  kest_leave_blocking_section_hook = [] {
    errno = EBADF;
    saved_leave_hook();
    errno = EBADF;
  };
  errno = EILSEQ;
  GetParam().enter();
  int after_enter = errno;
  errno = ETIMEDOUT;
  kest_leave_blocking_section();
  int after_leave = errno;
  kest_enter_blocking_section_hook = saved_enter_hook;
  kest_leave_blocking_section_hook = saved_leave_hook;
  EXPECT_EQ(after_enter, EILSEQ);
  EXPECT_EQ(after_leave, ETIMEDOUT);
  EXPECT_EQ(look(), kHolding);
}

INSTANTIATE_TEST_SUITE_P(Ways, HostBlocking, testing::ValuesIn(enter_cases),
                         [](const testing::TestParamInfo<enter_case>& info) {
                           return std::string(info.param.name);
                         });

// What a thread library does: while the domain's first thread is outside,
// another system thread bound to the domain takes the runtime (bt thread
// back to "in language", then the domain lock), runs language code, and
// gives it back the same way.
TEST_F(HostTest, AnotherThreadOfTheDomainTakesTheRuntimeWhileTheFirstIsOutside) {
  watchdog dog("hand-over between two threads of one domain");
  value kept = make_tracked(1);
  kest_local_roots guard(kept);
  lock_view before_take{}, while_holding{}, after_give{};
  int64_t read_back = -1;
  uint64_t collections = 0;
  {
    kest_blocking_section outside;
    std::thread other([&] {
      kest_init_domain_self(0);
      before_take = look();
      kest_bt_enter_vorn();
      kest_acquire_domain_lock();
      while_holding = look();
      make_tracked(2);
      uint64_t n = kest_gc_stats().collections;
      kest_collect();
      collections = kest_gc_stats().collections - n;
      read_back = tracked_id(kept);
      kest_bt_exit_vorn();
      kest_release_domain_lock();
      after_give = look();
    });
    other.join();
  }
  EXPECT_EQ(before_take, kOutside);
  EXPECT_EQ(while_holding, kHolding);
  EXPECT_EQ(after_give, kOutside);
  EXPECT_EQ(collections, 1u);
  EXPECT_EQ(read_back, 1) << "the first thread's frames stay roots while it is outside";
  EXPECT_EQ(finalized(2), 1);
  EXPECT_EQ(look(), kHolding);
}

// ---- external interrupts ---------------------------------------------------
std::atomic<int> hook_runs{0};
std::atomic<int> hook_in_bt{0};
std::atomic<int> hook_saw_request{0};
std::atomic<int> hook_held_lock{0};
void count_external_interrupt() {
  // Consume the request, as the hook's owner does.
  if (kest_state->requested_external_interrupt.exchange(0, std::memory_order_acq_rel) != 0)
    hook_saw_request.fetch_add(1);
  if (kest_bt_is_self()) hook_in_bt.fetch_add(1);
  if (kest_domain_lock_is_mine()) hook_held_lock.fetch_add(1);
  hook_runs.fetch_add(1);
}

// Like the tick thread: bound to the domain, it only sets the request and
// interrupts.
void request_external_interrupt() {
  std::thread ticker([] {
    kest_init_domain_self(0);
    kest_state->requested_external_interrupt.store(1, std::memory_order_release);
    kest_interrupt_self();
  });
  ticker.join();
}

TEST_F(HostTest, ExternalInterruptRunsTheHookAtTheNextSafepoint) {
  watchdog dog("external interrupt at a safepoint");
  kest_domain_external_interrupt_hook = count_external_interrupt;
  request_external_interrupt();
  // Nothing runs it until the domain's thread reaches a safepoint.
  EXPECT_EQ(hook_runs.load(), 0);
  kest_poll();
  EXPECT_EQ(hook_runs.load(), 1);
  EXPECT_EQ(hook_saw_request.load(), 1);
  EXPECT_EQ(hook_held_lock.load(), 1);
  EXPECT_EQ(hook_in_bt.load(), 0);
  kest_poll();
  EXPECT_EQ(hook_runs.load(), 1) << "one request, one run";
}

TEST_F(HostTest, ExternalInterruptOfADomainNobodyHoldsRunsInItsBtThread) {
  watchdog dog("external interrupt in the bt thread");
  kest_domain_external_interrupt_hook = count_external_interrupt;
  {
    kest_blocking_section outside;
    request_external_interrupt();
    auto limit = std::chrono::steady_clock::now() + kDeadline;
    while (hook_runs.load() == 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(hook_runs.load(), 1);
  EXPECT_EQ(hook_in_bt.load(), 1);
  EXPECT_EQ(hook_held_lock.load(), 1) << "the bt thread holds the domain lock while it services";
  EXPECT_EQ(hook_saw_request.load(), 1);
  EXPECT_EQ(look(), kHolding);
}

}  // namespace

namespace {

// A system thread bound to no domain (a native thread that did not register)
// has no state to read: each boundary call ends the process naming itself.
TEST_F(HostTest, BoundaryCallsFromAThreadOfNoDomainAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the statement makes a thread
  const struct {
    const char* call;
    void (*make)();
  } cases[] = {
      {"kest_poll", [] { kest_poll(); }},
      {"kest_enter_blocking_section", kest_enter_blocking_section},
      {"kest_enter_blocking_section_no_pending", kest_enter_blocking_section_no_pending},
      {"kest_leave_blocking_section", kest_leave_blocking_section},
      {"kest_blocking_call", [] { kest_blocking_call([](void*) -> intptr_t { return 0; }, nullptr, nullptr, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_DEATH(std::thread(c.make).join(),
                 std::string(c.call) +
                     ": called from a system thread that belongs to no domain \\(the runtime is not initialized, "
                     "or a native thread did not register with kest_c_thread_register first\\)");
  }
}

}  // namespace

namespace {

value identity(value, value v) { return v; }

// Inside a blocking section the thread holds no runtime: each call that needs
// it is refused, naming the call and the rule, instead of changing the state
// of whichever thread holds the runtime now. A crossing out of turn is
// refused too, instead of releasing a lock not held or waiting for the one
// the caller holds.
TEST_F(HostTest, CallsThatNeedTheRuntimeAreFatalInsideABlockingSection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string rule =
      ": called from a thread that does not hold its domain's runtime \\(it is in a blocking section";
  const struct {
    const char* call;
    void (*inside)(value clos);  // run inside the section; `clos` was made before it
  } cases[] = {
      {"kest_alloc_string", [](value) { kest_alloc_string("made outside"); }},
      {"kest_alloc_3", [](value) { kest_alloc_3(0, kest_unit, kest_unit, kest_unit); }},
      {"kest_alloc_closure", [](value) { kest_alloc_closure(identity, kest_unit); }},
      {"kest_callback_exn", [](value clos) { kest_callback_exn(clos, kest_unit); }},
      {"kest_protect", [](value) { kest_protect([](void*) { return kest_unit; }, nullptr); }},
      {"kest_poll", [](value) { kest_poll(); }},
      {"kest_collect", [](value) { kest_collect(); }},
      {"kest_failwith", [](value) { kest_failwith("from outside"); }},
      {"kest_raise", [](value clos) { kest_raise(clos); }},
      {"kest_push_root_frame", [](value clos) { kest_local_roots roots(clos); }},
      {"kest_stack_push", [](value clos) { kest_stack_push(clos); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_DEATH(
        {
          value clos = kest_alloc_closure(identity, kest_unit);
          kest_enter_blocking_section();
          c.inside(clos);
        },
        std::string(c.call) + rule);
  }
  EXPECT_DEATH(
      {
        kest_enter_blocking_section();
        kest_leave_blocking_section();
        kest_leave_blocking_section();
      },
      "kest_leave_blocking_section: the calling thread is not in a blocking section \\(each leave follows one "
      "enter\\)");
  EXPECT_DEATH(
      {
        kest_enter_blocking_section();
        kest_enter_blocking_section_no_pending();
      },
      "kest_enter_blocking_section_no_pending: the calling thread is already in a blocking section");
  EXPECT_DEATH(
      {
        kest_enter_blocking_section();
        kest_blocking_call([](void*) -> intptr_t { return 0; }, nullptr, nullptr, nullptr);
      },
      "kest_blocking_call: the calling thread is already in a blocking section");
}

// A blocking call made wrongly is refused before the runtime is given up,
// naming the rule: not a crash in fn, nor one in the thread that calls the
// unblocking function later.
TEST_F(HostTest, AMisusedBlockingCallIsFatalNamingTheRule) {
  const struct {
    const char* misuse;
    void (*make)();
    const char* message;
  } cases[] = {
      {"a null fn", [] { kest_blocking_call(nullptr, nullptr, nullptr, nullptr); }, "kest_blocking_call: fn is null"},
      {"the ready-made unblocking function with an argument",
       [] {
         static int mine = 0;
         kest_blocking_call([](void*) -> intptr_t { return 0; }, nullptr, kest_unblock_eintr, &mine);
       },
       "kest_blocking_call: kest_unblock_eintr takes a null unblock_arg \\(the call makes its own\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.misuse);
    EXPECT_DEATH(c.make(), c.message);
  }
}

}  // namespace
