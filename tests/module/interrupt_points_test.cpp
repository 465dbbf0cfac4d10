// Where a queued interrupt arrives: at each safepoint the guide lists, at
// no other call; and kest_blocking_call, whose call that completed returns
// what it did while the interrupt waits for the next safepoint (only a call
// cut short, or never begun, raises).
#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <string>

#include "kest/native.h"
#include "module_fixture.h"

namespace {

struct call_pipes {
  int data[2] = {-1, -1};
  int wake[2] = {-1, -1};
  call_pipes() {
    EXPECT_EQ(pipe2(data, O_NONBLOCK), 0);
    EXPECT_EQ(pipe2(wake, O_NONBLOCK), 0);
  }
  ~call_pipes() {
    for (int fd : {data[0], data[1], wake[0], wake[1]}) close(fd);
  }
};

call_pipes* pipes;
std::atomic<bool> worked{false};       // fn has read its byte
std::atomic<bool> interrupted{false};  // the interrupt is queued: fn may return
std::atomic<int> unblocks{0};
std::atomic<int> fn_runs{0};

// Does its work at once (the byte is there), then stays in the call until
// the interrupt has come: the interrupt arrives after the work is done.
intptr_t read_then_linger(void*) {
  fn_runs++;
  char c = 0;
  const intptr_t n = read(pipes->data[0], &c, 1);
  worked = true;
  while (!interrupted.load()) usleep(200);  // a signal of the unblocking function cuts a sleep short: slept again
  return n == 1 ? c : -1;
}

// Waits on the wake pipe alone, leaving the byte: its unblocking function
// cuts it short.
intptr_t poll_until_woken(void*) {
  fn_runs++;
  worked = true;
  pollfd fd{pipes->wake[0], POLLIN, 0};
  while (poll(&fd, 1, -1) < 0 && errno == EINTR) {
  }
  errno = EINTR;
  return -1;
}

void note_unblock(void*) { unblocks++; }

void write_wake(void*) {
  unblocks++;
  char c = 1;
  EXPECT_EQ(write(pipes->wake[1], &c, 1), 1);
}

struct call_case {
  const char* what;
  intptr_t (*fn)(void*);
  void (*unblock)(void*);
  bool queued_before;  // the interrupt is queued before the call begins
  const char* call_outcome;
  const char* at_next_safepoint;  // what the safepoint after the call raises
  int fn_runs;
  int unblocks;
};

const call_case cases[] = {
    {"completed, the ready-made unblocking function", read_then_linger, kest_unblock_eintr, false, "returned 120",
     "Thread.Interrupted", 1, -1},
    {"completed, its own unblocking function", read_then_linger, note_unblock, false, "returned 120",
     "Thread.Interrupted", 1, 1},
    {"completed, no unblocking function", read_then_linger, nullptr, false, "returned 120", "Thread.Interrupted", 1,
     0},
    {"cut short by its unblocking function", poll_until_woken, write_wake, false, "Thread.Interrupted", "", 1, 1},
    {"interrupt queued before the call: fn never runs", read_then_linger, note_unblock, true,
     "Thread.Interrupted", "", 0, 0},
};

const call_case* current;
std::string call_outcome, next_outcome;
std::atomic<bool> worker_done{false};

TEST_F(ThreadModule, ABlockingCallThatCompletedReturnsItsResultAndTheInterruptWaitsForTheNextSafepoint) {
  for (const call_case& c : cases) {
    SCOPED_TRACE(c.what);
    call_pipes p;
    pipes = &p;
    current = &c;
    worked = interrupted = worker_done = false;
    unblocks = fn_runs = 0;
    call_outcome = next_outcome = "unset";
    char x = 'x';
    ASSERT_EQ(write(p.data[1], &x, 1), 1);
    value worker = kest::thread::spawn([] {
      if (current->queued_before) {
        kest::thread::defer_interrupts held;  // queued here, raised at the call's first safepoint
        kest::thread::interrupt(kest::thread::self());
      }
      intptr_t r = 0;
      const std::string raised =
          raised_by([&] { r = kest_blocking_call(current->fn, nullptr, current->unblock, nullptr); });
      call_outcome = raised.empty() ? "returned " + std::to_string(r) : raised;
      next_outcome = raised_by([] { kest_poll(); });
      worker_done = true;
    });
    kest_local_roots roots(worker);
    if (!c.queued_before) {
      ASSERT_TRUE(eventually([] { return worked.load(); })) << "the call never began";
      EXPECT_TRUE(kest::thread::interrupt(worker));
      interrupted = true;
    }
    ASSERT_TRUE(eventually([] { return worker_done.load(); }));
    kest::thread::join(worker);
    EXPECT_EQ(call_outcome, c.call_outcome);
    EXPECT_EQ(next_outcome, c.at_next_safepoint) << "the interrupt is raised exactly once";
    EXPECT_EQ(fn_runs.load(), c.fn_runs);
    if (c.unblocks >= 0) {
      EXPECT_EQ(unblocks.load(), c.unblocks);
    }
    char left = 0;
    // What the completed call read is gone from the pipe, and was returned.
    EXPECT_EQ(read(p.data[0], &left, 1), c.fn == read_then_linger && c.fn_runs == 1 ? -1 : 1);
  }
}

// A signal recorded while the call gives the runtime up, once the signal
// watcher has woken every waiting call but before this one's unblocking
// function is registered: nobody will call it, so the call must see the
// signal itself and not begin.
int (*library_begin)(void (*)(void*), void*, unsigned);
void (*library_signal_wake)(void);
std::atomic<int> watcher_wakes{0};

void count_watcher_wake() {
  library_signal_wake();
  watcher_wakes++;
}

int begin_after_a_signal(void (*unblock)(void*), void* arg, unsigned flags) {
  const int before = watcher_wakes.load();
  raise(SIGUSR1);
  while (watcher_wakes.load() == before) usleep(200);
  return library_begin(unblock, arg, flags);
}

// Polls the wake pipe (its unblocking function writes to it), for long
// enough to tell a call that nothing ended from one cut short.
intptr_t poll_until_woken_or_late(void*) {
  fn_runs++;
  pollfd fd{pipes->wake[0], POLLIN, 0};
  int n;
  while ((n = poll(&fd, 1, 10'000)) < 0 && errno == EINTR) {
  }
  if (n == 0) return 0;
  errno = EINTR;
  return -1;
}

value raise_signalled(value, value) { kest_raise(kest_exception_new("Signalled", kest_unit)); }

TEST_F(ThreadModule, ASignalRecordedAsABlockingCallGivesTheRuntimeUpStillEndsIt) {
  kest_install_signal_handler(SIGUSR1, closure_of(raise_signalled));
  call_pipes p;
  pipes = &p;
  fn_runs = 0;
  unblocks = 0;
  library_begin = kest_blocking_call_begin_hook;
  library_signal_wake = kest_signal_wake_hook.load();
  kest_signal_wake_hook.store(count_watcher_wake);
  kest_blocking_call_begin_hook = begin_after_a_signal;
  intptr_t r = 0;
  const std::string raised = raised_by([&] {
    r = kest_blocking_call(poll_until_woken_or_late, nullptr, write_wake, nullptr, KEST_BLOCKING_CALL_ON_SIGNAL);
  });
  kest_blocking_call_begin_hook = library_begin;
  kest_signal_wake_hook.store(library_signal_wake);
  kest_remove_signal_handler(SIGUSR1);
  EXPECT_EQ(raised.empty() ? "returned " + std::to_string(r) : raised, "Signalled");
  EXPECT_EQ(fn_runs.load() + unblocks.load(), 0) << "the call began, or its unblocking function was called";
}

intptr_t return_zero(void*) { return 0; }

struct point_case {
  const char* call;
  void (*run)();
  bool raises;  // a safepoint: the queued interrupt comes out of it
};

const point_case points[] = {
    {"kest_poll", [] { kest_poll(); }, true},
    {"kest_process_pending_actions", [] { kest_process_pending_actions(); }, true},
    {"kest_thread_yield", [] { kest_thread_yield(kest_unit); }, true},
    {"kest::thread::yield", [] { kest::thread::yield(); }, true},
    {"kest_enter_blocking_section",
     [] {
       kest_enter_blocking_section();
       kest_leave_blocking_section();
     },
     true},
    {"the kest_blocking_section guard", [] { kest_blocking_section section; }, true},
    {"kest_blocking_call", [] { kest_blocking_call(return_zero, nullptr, nullptr, nullptr); }, true},
    {"kest_c_poll",
     [] {
       value exn = kest_unit;
       if (kest_c_poll(&exn) == KEST_C_RAISED) kest_raise(exn);
     },
     true},
    {"an allocation", [] { kest_alloc_string("x"); }, false},
    {"a mutex's try_lock and unlock",
     [] {
       value m = kest::mutex::create();
       kest_local_roots root(m);
       if (kest::mutex::try_lock(m)) kest::mutex::unlock(m);
     },
     false},
    {"kest_enter_blocking_section_no_pending",
     [] {
       kest_enter_blocking_section_no_pending();
       kest_leave_blocking_section();
     },
     false},
};

TEST_F(ThreadModule, AQueuedInterruptIsRaisedByEverySafepointAndByNoOtherCall) {
  for (const point_case& p : points) {
    SCOPED_TRACE(p.call);
    ASSERT_TRUE(kest::thread::interrupt(kest::thread::self()));
    EXPECT_EQ(raised_by(p.run), p.raises ? "Thread.Interrupted" : "");
    // A call that is no safepoint leaves it queued for the next one.
    EXPECT_EQ(raised_by([] { kest_poll(); }), p.raises ? "" : "Thread.Interrupted");
  }
}

}  // namespace
