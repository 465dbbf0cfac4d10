// Waits that end: every wait of the module and the kit ended in time, by its
// timeout, by an interrupt and by a signal, and the state each way leaves; the seconds argument;
// interrupts queued, held back by defer scopes, and across domains; a
// thread's result.
#include <fcntl.h>
#include <poll.h>

#include <cmath>
#include <limits>
#include <thread>
#include <string>
#include <vector>

#include "kest/sync.h"
#include "module_fixture.h"
#include "st_stubs.h"
#include "sync_blocks.h"

namespace {

constexpr double generous_s = 20;  // a deadline for loaded machines
constexpr double forever = std::numeric_limits<double>::infinity();

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// True once `p` holds, checked between short sleeps; false after a generous
// deadline.
bool eventually(const std::function<bool()>& p) {
  const uint64_t end = now_ns() + (uint64_t)(generous_s * 1e9);
  while (!p()) {
    if (now_ns() > end) return false;
    kest::thread::sleep(0.001);
  }
  return true;
}

st_interrupt_cell& cell_of(value th) {
  return (*(st_event*)kest_custom_data(kest_field(th, KEST_DESCR_STATUS)))->interrupts;
}

// Whether the thread of `th` is inside an interruptible wait now.
bool in_wait(value th) {
  st_interrupt_cell& c = cell_of(th);
  pthread_mutex_lock(&c.lock);
  const bool waiting = c.waker != nullptr;
  pthread_mutex_unlock(&c.lock);
  return waiting;
}

std::string outcome_of(const std::function<bool()>& wait) {
  bool r = false;
  std::string raised = raised_by([&] { r = wait(); });
  return raised.empty() ? (r ? "true" : "false") : raised;
}

// ---- each wait, each way it ends -----------------------------------------

value the_mutex = kest_unit, the_condition = kest_unit, the_target = kest_unit;
value the_object = kest_unit;      // a kit object, or a mutex of its own, made by the kind's prepare
std::atomic<bool> gate{false};     // lets the target thread end
bool go = false;                   // guarded by the_mutex: a condition waiter's predicate
std::string outcome;               // the worker's
bool held_after = false;           // a condition waiter held the mutex when its wait was over

std::atomic<bool> worker_done{false};
std::atomic<bool> target_parked{false};  // the target is inside its blocking section

// Outside the runtime until the gate opens: it runs no signal handler, so
// the only thread of the domain that can is the one waiting. Parked only
// once the section is entered: its status reads blocked as soon as it gives
// the runtime up, but entering takes the runtime back to run the handler of
// a signal that arrived meanwhile, and a handler run here would leave the
// waiter nothing to wake for.
value target_body(value, value) {
  {
    kest_blocking_section outside;
    target_parked = true;
    while (!gate.load()) usleep(1000);
  }
  return kest_value_of_int(42);
}

value raise_signalled(value, value) { kest_raise(kest_exception_new("Signalled", kest_unit)); }

bool mine(value m) {
  return kest::sync_blocks::mutex_of(m, "test")->owner.load() == kest::sync_blocks::my_owner_token();
}

// A condition wait in the worker: true when it saw `go`.
bool condition_wait(double seconds, bool timed) {
  kest::mutex::lock(the_mutex);
  bool r = true;
  std::string raised = raised_by([&] {
    if (timed) r = kest::condition::wait_for(the_condition, the_mutex, seconds);
    else kest::condition::wait(the_condition, the_mutex);
  });
  held_after = mine(the_mutex);
  kest::mutex::unlock(the_mutex);
  if (!raised.empty()) kest_raise(kest_exception_new(raised.c_str(), kest_unit));
  return r && go;
}

struct wait_kind {
  const char* name;
  const char* label;                     // what status() shows it blocked in, timed or not
  bool timed;                            // has a timeout
  std::function<void()> prepare;         // main, before the worker starts
  std::function<bool(double)> wait;      // the worker's wait
  std::function<void()> release;         // main: what the wait waits for happens
  std::function<void()> check_left;      // main, after a timeout or a raise
};

void release_condition() {
  kest::mutex::lock(the_mutex);
  go = true;
  kest::condition::signal(the_condition);
  kest::mutex::unlock(the_mutex);
}

void target_still_joinable() {
  gate = true;
  EXPECT_TRUE(kest::thread::join_for(the_target, generous_s)) << "the thread is joinable still";
}

void mutex_left_to_its_holder() {
  auto* b = kest::sync_blocks::mutex_of(the_mutex, "test");
  EXPECT_EQ(b->waiters.load(), 0u) << "no waiter stays counted";
  EXPECT_TRUE(mine(the_mutex)) << "the lock waited for was not taken";
  kest::mutex::unlock(the_mutex);
  EXPECT_TRUE(kest::mutex::lock_for(the_mutex, 0)) << "the mutex is free once its holder lets go";
  kest::mutex::unlock(the_mutex);
}

void condition_left_empty() {
  EXPECT_TRUE(held_after) << "the wait holds its mutex again";
  EXPECT_EQ(kest::sync_blocks::condition_of(the_condition, "test")->first, nullptr) << "no waiter stays queued";
  EXPECT_TRUE(kest::mutex::lock_for(the_mutex, 0)) << "the waiter let its mutex go afterwards";
  kest::mutex::unlock(the_mutex);
}

const wait_kind kinds[] = {
    {"join", "Thread.join", false, [] {}, [](double) { kest::thread::join(the_target); return true; }, [] { gate = true; },
     target_still_joinable},
    {"join_for", "Thread.join", true, [] {}, [](double s) { return kest::thread::join_for(the_target, s); }, [] { gate = true; },
     target_still_joinable},
    {"result", "Thread.join", false, [] {},
     [](double) { return kest_int_of_value(kest::thread::result(the_target)) == 42; }, [] { gate = true; },
     target_still_joinable},
    {"lock", "Mutex.lock", false, [] { kest::mutex::lock(the_mutex); },
     [](double) {
       kest::mutex::lock(the_mutex);
       kest::mutex::unlock(the_mutex);
       return true;
     },
     [] { kest::mutex::unlock(the_mutex); }, mutex_left_to_its_holder},
    {"lock_for", "Mutex.lock", true, [] { kest::mutex::lock(the_mutex); },
     [](double s) {
       if (!kest::mutex::lock_for(the_mutex, s)) return false;
       kest::mutex::unlock(the_mutex);
       return true;
     },
     [] { kest::mutex::unlock(the_mutex); }, mutex_left_to_its_holder},
    {"condition wait", "Condition.wait", false, [] {}, [](double s) { return condition_wait(s, false); }, release_condition,
     condition_left_empty},
    {"condition wait_for", "Condition.wait", true, [] {}, [](double s) { return condition_wait(s, true); }, release_condition,
     condition_left_empty},
    {"sleep", "Thread.sleep", true, [] {}, [](double s) { kest::thread::sleep(s); return true; }, [] {}, [] {}},
    {"recursive lock_for", "Mutex.lock", true,
     [] {
       the_object = kest::mutex::create_recursive();
       kest::mutex::lock(the_object);
       kest::mutex::lock(the_object);
     },
     [](double s) {
       if (!kest::mutex::lock_for(the_object, s)) return false;
       kest::mutex::unlock(the_object);
       return true;
     },
     [] {
       kest::mutex::unlock(the_object);
       kest::mutex::unlock(the_object);
     },
     [] {
       EXPECT_EQ(kest::sync_blocks::mutex_of(the_object, "test")->waiters.load(), 0u) << "no waiter stays counted";
       EXPECT_TRUE(kest::mutex::owned(the_object)) << "the lock waited for was not taken";
       kest::mutex::unlock(the_object);
       EXPECT_TRUE(kest::mutex::owned(the_object)) << "both levels are still held";
       kest::mutex::unlock(the_object);
       EXPECT_FALSE(kest::mutex::locked(the_object));
     }},
    {"queue pop_for", "Queue.pop", true, [] { the_object = kest::queue::create(1); },
     [](double s) { return kest::queue::pop_for(the_object, s).has_value(); },
     [] { kest::queue::push(the_object, kest_value_of_int(1)); },
     [] {
       EXPECT_EQ(kest::queue::waiting(the_object), 0) << "no waiter stays counted";
       kest::queue::push(the_object, kest_value_of_int(3));
       EXPECT_EQ(kest::queue::try_pop(the_object), std::optional<value>(kest_value_of_int(3))) << "nothing stays claimed";
     }},
    {"queue push_for", "Queue.push", true,
     [] {
       the_object = kest::queue::create(1);
       kest::queue::push(the_object, kest_value_of_int(1));
     },
     [](double s) { return kest::queue::push_for(the_object, kest_value_of_int(2), s); },
     [] { kest::queue::pop(the_object); },
     [] {
       EXPECT_EQ(kest::queue::waiting(the_object), 0) << "no waiter stays counted";
       EXPECT_EQ(kest::queue::pop(the_object), kest_value_of_int(1)) << "the waiter appended nothing";
       EXPECT_TRUE(kest::queue::try_push(the_object, kest_value_of_int(3))) << "no place stays claimed";
       EXPECT_FALSE(kest::queue::try_push(the_object, kest_value_of_int(4))) << "the capacity holds";
     }},
    {"queue join_for", "Queue.join", true,
     [] {
       the_object = kest::queue::create();
       kest::queue::push(the_object, kest_unit);
       kest::queue::pop(the_object);
     },
     [](double s) { return kest::queue::join_for(the_object, s); }, [] { kest::queue::task_done(the_object); },
     [] {
       EXPECT_FALSE(kest::queue::join_for(the_object, 0)) << "the task is still there";
       kest::queue::task_done(the_object);
       EXPECT_TRUE(kest::queue::join_for(the_object, 0));
     }},
    {"semaphore acquire_for", "Semaphore.acquire", true, [] { the_object = kest::semaphore::create(0); },
     [](double s) { return kest::semaphore::acquire_for(the_object, s); },
     [] { kest::semaphore::release(the_object); },
     [] {
       kest::semaphore::release(the_object);
       EXPECT_TRUE(kest::semaphore::try_acquire(the_object)) << "the unit released is there";
       EXPECT_FALSE(kest::semaphore::try_acquire(the_object)) << "and only it";
     }},
    {"event wait_for", "Event.wait", true, [] { the_object = kest::event::create(); },
     [](double s) { return kest::event::wait_for(the_object, s); }, [] { kest::event::set(the_object); },
     [] {
       EXPECT_FALSE(kest::event::is_set(the_object));
       kest::event::set(the_object);
       EXPECT_TRUE(kest::event::wait_for(the_object, 0));
     }},
    {"barrier wait_for", "Barrier.wait", true, [] { the_object = kest::barrier::create(2); },
     [](double s) { return kest::barrier::wait_for(the_object, s).has_value(); },
     [] { EXPECT_TRUE(kest::barrier::wait(the_object).last); },
     [] {
       EXPECT_TRUE(kest::barrier::is_broken(the_object)) << "a party that gave up breaks its round";
       kest::barrier::reset(the_object);
       EXPECT_EQ(kest::barrier::waiting(the_object), 0) << "the party is not counted";
     }},
};

enum class ending { in_time, timeout, interrupt, signal };
const char* const ending_names[] = {"in time", "timeout", "interrupt", "signal"};

TEST_F(ThreadModule, EveryWaitEndsInTimeByItsTimeoutByAnInterruptOrByASignalLeavingItsStateSound) {
  for (value* root : {&the_mutex, &the_condition, &the_target, &the_object}) kest_register_global_root(root);
  // A handler that raises: the wait it runs in ends with its exception. The
  // waits are a worker's, which runs handlers only when the program says so.
  kest_set_signal_delivery(KEST_SIGNALS_TO_ANY_THREAD);
  kest_install_signal_handler(SIGUSR1, closure_of(raise_signalled));
  for (const wait_kind& k : kinds) {
    for (ending e : {ending::in_time, ending::timeout, ending::interrupt, ending::signal}) {
      const bool is_sleep = std::string(k.name) == "sleep";
      if (e == ending::timeout && (!k.timed || is_sleep)) continue;  // a sleep's timeout is its end
      SCOPED_TRACE(std::string(k.name) + ", " + ending_names[(int)e]);
      worker_done = false;
      target_parked = false;
      gate = false;
      go = false;
      held_after = false;
      outcome.clear();
      the_mutex = kest::mutex::create();
      the_condition = kest::condition::create();
      the_target = kest::thread::create(closure_of(target_body));
      // Parked outside before anything else: a target that first ran once
      // the signal was sent would run its handler as it left the runtime.
      ASSERT_TRUE(eventually([] { return target_parked.load(); }));
      EXPECT_EQ(kest::thread::status(the_target).state, kest::thread::run_state::blocked);
      k.prepare();
      static double seconds;
      seconds = e == ending::timeout ? 0.05 : e == ending::in_time ? (is_sleep ? 0.01 : generous_s) : forever;
      static const wait_kind* kind;
      kind = &k;
      value worker = kest::thread::spawn([] {
        outcome = outcome_of([] { return kind->wait(seconds); });
        worker_done = true;
      });
      kest_local_roots roots(worker);
      if (e != ending::timeout && !(is_sleep && e == ending::in_time)) {
        ASSERT_TRUE(eventually([&] { return in_wait(worker); })) << "the worker never waited";
        // One label for the operation, whether the wait is timed or not.
        ASSERT_TRUE(eventually([&] {
          const char* in = kest::thread::status(worker).blocked_in;
          return in != nullptr && std::string(in) == k.label;
        })) << "blocked in " << (kest::thread::status(worker).blocked_in ? kest::thread::status(worker).blocked_in : "nothing");
      }
      if (e == ending::in_time) k.release();
      if (e == ending::interrupt) {
        EXPECT_TRUE(kest::thread::interrupt(worker));
      }
      if (e == ending::signal) {
        // Sent and waited for outside the runtime: only the waiting thread
        // can run the handler, and it must not wait for its wait to end.
        kest_blocking_section outside;
        raise(SIGUSR1);
        const uint64_t end = now_ns() + (uint64_t)(generous_s * 1e9);
        while (!worker_done.load() && now_ns() < end) usleep(1000);
      }
      kest::thread::join(worker);
      const char* const expected[] = {"true", "false", "Thread.Interrupted", "Signalled"};
      EXPECT_EQ(outcome, expected[(int)e]);
      if (e != ending::in_time) k.check_left();
      gate = true;
      kest::thread::join(the_target);
    }
  }
  kest_remove_signal_handler(SIGUSR1);
  for (value* root : {&the_mutex, &the_condition, &the_target, &the_object}) kest_remove_global_root(root);
}

TEST_F(ThreadModule, ATimedOutWaitLeavesNoWakeUpForALaterWaiter) {
  value m = kest::mutex::create();
  value c = kest_unit;
  kest_local_roots roots(m, c);
  c = kest::condition::create();
  kest::mutex::lock(m);
  EXPECT_FALSE(kest::condition::wait_for(c, m, 0.02));
  EXPECT_TRUE(mine(m));
  // Nobody waits now: a signal sent meanwhile must not be kept for the next
  // waiter, as it would be if the timed-out one still counted.
  kest::condition::signal(c);
  EXPECT_FALSE(kest::condition::wait_for(c, m, 0.05)) << "a later waiter swallowed a wake-up";
  kest::mutex::unlock(m);
}

// ---- the seconds argument -------------------------------------------------

TEST_F(ThreadModule, SecondsMustBeZeroOrMoreAndZeroPolls) {
  value m = kest::mutex::create();
  value c = kest_unit, th = kest_unit;
  kest_local_roots roots(m, c, th);
  c = kest::condition::create();
  gate = false;
  th = kest::thread::create(closure_of(target_body));
  const struct {
    const char* operation;
    std::function<bool(double)> wait;  // with m held by this thread
  } timed[] = {
      {"Thread.join_for", [&](double s) { return kest::thread::join_for(th, s); }},
      {"Mutex.lock_for",
       [&](double s) {
         if (s != 0) return kest::mutex::lock_for(m, s);  // the arguments are checked first
         // From a thread that does not hold m, a poll finds it taken.
         bool r = false;
         value t = kest::thread::spawn([&] { r = kest::mutex::lock_for(m, s); if (r) kest::mutex::unlock(m); });
         kest_local_roots roots(t);
         kest::thread::join(t);
         return r;
       }},
      {"Condition.wait_for", [&](double s) { return kest::condition::wait_for(c, m, s); }},
      {"Thread.sleep", [&](double s) { kest::thread::sleep(s); return false; }},
  };
  kest::mutex::lock(m);
  for (const auto& t : timed) {
    SCOPED_TRACE(t.operation);
    for (double bad : {-1.0, -forever, std::nan("")}) {
      EXPECT_EQ(raised_by([&] { t.wait(bad); }),
                std::string("InvalidArgument(\"") + t.operation + ": the seconds to wait must be zero or more (not NaN)\")");
    }
    EXPECT_FALSE(t.wait(0)) << "0 polls";
    EXPECT_TRUE(mine(m)) << "the mutex is still held";
  }
  kest::mutex::unlock(m);
  gate = true;
  EXPECT_TRUE(kest::thread::join_for(th, forever));
}

// ---- interrupts -----------------------------------------------------------

value spin_until_interrupted(value, value) {
  for (;;) kest_poll();
}

std::string raised_text;  // by the thread below
value note_what_raises(value env, value) {
  raised_text = raised_by([&] { kest_callback(env, kest_unit); });
  return kest_unit;
}

TEST_F(ThreadModule, AnInterruptReachesLanguageCodeAtItsNextSafepoint) {
  raised_text.clear();
  value th = kest::thread::create(closure_of(note_what_raises, closure_of(spin_until_interrupted)));
  kest_local_roots roots(th);
  EXPECT_TRUE(kest::thread::interrupt(th, kest_exception_new("Stop", kest_value_of_int(7))));
  kest::thread::join(th);
  EXPECT_EQ(raised_text, "Stop(7)");
}

value waiter_in_another_domain(value, value) {
  value m = kest::mutex::create();
  value c = kest_unit;
  kest_local_roots roots(m, c);
  c = kest::condition::create();
  kest::mutex::lock(m);
  std::string raised = raised_by([&] { kest::condition::wait(c, m); });
  const bool held = mine(m);
  kest::mutex::unlock(m);
  return kest_value_of_int(raised == "Thread.Interrupted" && held ? 1 : 0);
}

value domain_waiter = kest_unit;  // the descriptor of the waiting thread of the other domain
value publish_and_wait(value, value) {
  kest::mutex::lock(the_mutex);
  kest_modify_generational_global_root(&domain_waiter, kest::thread::self());
  kest::mutex::unlock(the_mutex);
  return waiter_in_another_domain(kest_unit, kest_unit);
}

TEST_F(ThreadModule, AnInterruptEndsAWaitInAnotherDomain) {
  kest_register_global_root(&the_mutex);
  kest_register_global_root(&domain_waiter);
  the_mutex = kest::mutex::create();
  domain_waiter = kest_unit;
  value d = kest_domain_spawn(closure_of(publish_and_wait));
  kest_local_roots roots(d);
  value waiter = kest_unit;
  kest_local_roots waiter_root(waiter);
  ASSERT_TRUE(eventually([&] {
    kest::mutex::lock(the_mutex);
    waiter = domain_waiter;
    kest::mutex::unlock(the_mutex);
    return waiter != kest_unit && in_wait(waiter);
  }));
  EXPECT_TRUE(kest::thread::interrupt(waiter));
  EXPECT_EQ(kest_domain_join(d), kest_value_of_int(1)) << "the wait raised Thread.Interrupted holding its mutex";
  kest_remove_global_root(&domain_waiter);
  kest_remove_global_root(&the_mutex);
}

kest_thread_interrupt_counts counts_now() {
  kest_thread_interrupt_counts c{};
  kest_thread_get_interrupt_counts(&c);
  return c;
}

TEST_F(ThreadModule, InterruptsQueueUpToTheBoundAreRaisedOneAtATimeAndTheRestAreCounted) {
  const kest_thread_interrupt_counts before = counts_now();
  value self = kest::thread::self();
  kest_local_roots roots(self);
  std::vector<std::string> raised;
  {
    kest::thread::defer_interrupts held;
    for (int i = 0; i < KEST_THREAD_INTERRUPT_QUEUE_BOUND; i++)
      EXPECT_TRUE(kest::thread::interrupt(self, kest_exception_new("Nth", kest_value_of_int(i + 1))));
    EXPECT_FALSE(kest::thread::interrupt(self)) << "beyond the bound it is dropped";
  }
  // Each safepoint raises the next one, in order.
  for (int i = 0; i < KEST_THREAD_INTERRUPT_QUEUE_BOUND + 1; i++) raised.push_back(raised_by([] { kest_poll(); }));
  for (int i = 0; i < KEST_THREAD_INTERRUPT_QUEUE_BOUND; i++) EXPECT_EQ(raised[i], "Nth(" + std::to_string(i + 1) + ")");
  EXPECT_EQ(raised.back(), "") << "nothing is raised twice";

  // A thread that has ended drops what it is sent; one that ends first
  // drops what it had queued.
  value ended = kest::thread::spawn([] {});
  kest_local_roots ended_root(ended);
  kest::thread::join(ended);
  EXPECT_FALSE(kest::thread::interrupt(ended));
  gate = false;
  value ending = kest::thread::spawn([] {
    kest::thread::defer_interrupts held;
    while (!gate.load()) kest::thread::sleep(0.001);
  });
  kest_local_roots ending_root(ending);
  EXPECT_TRUE(kest::thread::interrupt(ending));
  gate = true;
  kest::thread::join(ending);

  const kest_thread_interrupt_counts after = counts_now();
  EXPECT_EQ(after.queued - before.queued, (uint64_t)KEST_THREAD_INTERRUPT_QUEUE_BOUND + 1);
  EXPECT_EQ(after.delivered - before.delivered, (uint64_t)KEST_THREAD_INTERRUPT_QUEUE_BOUND);
  EXPECT_EQ(after.dropped_full - before.dropped_full, 1u);
  EXPECT_EQ(after.dropped_ended - before.dropped_ended, 1u);
  EXPECT_EQ(after.dropped_exit - before.dropped_exit, 1u);
  EXPECT_EQ(kest::thread::stats(self).interrupts, (uint64_t)KEST_THREAD_INTERRUPT_QUEUE_BOUND)
      << "the thread's statistics count what it raised";
}

TEST_F(ThreadModule, ADeferredInterruptArrivesAtTheFirstSafepointAfterTheOutermostScope) {
  value self = kest::thread::self();
  value m = kest_unit, c = kest_unit;
  kest_local_roots roots(self, m, c);
  m = kest::mutex::create();
  c = kest::condition::create();
  std::vector<std::string> steps;
  auto poll = [&](const char* where) {
    std::string r = raised_by([] { kest_poll(); });
    steps.push_back(std::string(where) + ": " + (r.empty() ? "-" : r));
  };
  {
    kest::thread::defer_interrupts outer;
    kest::thread::interrupt(self);
    poll("outer");
    {
      kest::thread::defer_interrupts inner;
      EXPECT_EQ(kest_thread_interrupts_deferred(), 2);
      poll("inner");
      kest::mutex::lock(m);
      // A wait inside a scope is not ended by the interrupt: it times out.
      EXPECT_EQ(raised_by([&] { EXPECT_FALSE(kest::condition::wait_for(c, m, 0.02)); }), "");
      kest::mutex::unlock(m);
    }
    poll("after the inner scope");
  }
  poll("after the outer scope");
  poll("once more");
  EXPECT_EQ(steps, (std::vector<std::string>{"outer: -", "inner: -", "after the inner scope: -",
                                             "after the outer scope: Thread.Interrupted", "once more: -"}));
}

// ---- blocking calls cut short --------------------------------------------

struct pipe_pair {
  int data[2] = {-1, -1};  // what the call reads
  int wake[2] = {-1, -1};  // what its own unblocking function writes
  std::atomic<int> unblocks{0};
  pipe_pair() {
    EXPECT_EQ(pipe(data), 0);
    EXPECT_EQ(pipe2(wake, O_NONBLOCK), 0);
  }
  ~pipe_pair() {
    for (int fd : {data[0], data[1], wake[0], wake[1]}) close(fd);
  }
};
pipe_pair* pipes;

intptr_t read_one(void*) {
  char c;
  return read(pipes->data[0], &c, 1);
}

// The way a call that EINTR does not reach is cut short: it polls a second
// descriptor that its unblocking function writes to.
intptr_t poll_then_read(void*) {
  pollfd fds[2] = {{pipes->data[0], POLLIN, 0}, {pipes->wake[0], POLLIN, 0}};
  if (poll(fds, 2, -1) < 0) return -1;
  if ((fds[1].revents & POLLIN) != 0) {
    errno = EINTR;
    return -1;
  }
  return read_one(nullptr);
}

void write_wake(void*) {
  pipes->unblocks++;
  char c = 1;
  EXPECT_EQ(write(pipes->wake[1], &c, 1), 1);
}

TEST_F(ThreadModule, AnUnblockingFunctionCutsABlockingCallShortOnAnInterruptOnly) {
  // The calls are a worker's, which runs handlers only when the program says so.
  kest_set_signal_delivery(KEST_SIGNALS_TO_ANY_THREAD);
  kest_install_signal_handler(SIGUSR1, closure_of(raise_signalled));
  const struct {
    const char* name;
    intptr_t (*fn)(void*);
    void (*unblock)(void*);
  } calls[] = {
      {"read, with the ready-made unblocking function", read_one, kest_unblock_eintr},
      {"poll and read, with its own unblocking function", poll_then_read, write_wake},
  };
  for (const auto& call : calls) {
    for (ending e : {ending::in_time, ending::interrupt, ending::signal}) {
      SCOPED_TRACE(std::string(call.name) + ", " + ending_names[(int)e]);
      pipe_pair p;
      pipes = &p;
      static decltype(&calls[0]) current;
      current = &call;
      worker_done = false;
      outcome.clear();
      value worker = kest::thread::spawn([] {
        intptr_t r = 0;
        std::string raised = raised_by([&] {
          r = kest_blocking_call(current->fn, nullptr, current->unblock, nullptr, KEST_BLOCKING_CALL_ON_SIGNAL);
        });
        outcome = raised.empty() ? "returned " + std::to_string(r) : raised;
        worker_done = true;
      });
      kest_local_roots roots(worker);
      ASSERT_TRUE(eventually([&] { return in_wait(worker); })) << "the call never began";
      if (e == ending::in_time) {
        char c = 1;
        ASSERT_EQ(write(p.data[1], &c, 1), 1);
      }
      if (e == ending::interrupt) {
        EXPECT_TRUE(kest::thread::interrupt(worker));
      }
      {
        kest_blocking_section outside;
        if (e == ending::signal) raise(SIGUSR1);
        const uint64_t end = now_ns() + (uint64_t)(generous_s * 1e9);
        while (!worker_done.load() && now_ns() < end) usleep(1000);
      }
      kest::thread::join(worker);
      const char* const expected[] = {"returned 1", "", "Thread.Interrupted", "Signalled"};
      EXPECT_EQ(outcome, expected[(int)e]);
      if (call.unblock == write_wake) {
        EXPECT_EQ(p.unblocks.load(), e == ending::in_time ? 0 : 1) << "once per interrupt or signal";
      }
    }
  }
  kest_remove_signal_handler(SIGUSR1);
}

value native_descriptor = kest_unit;  // written by the native thread, holding the runtime

TEST_F(ThreadModule, ARegisteredNativeThreadIsInterruptedInItsBlockingCall) {
  kest_register_global_root(&native_descriptor);
  native_descriptor = kest_unit;
  pipe_pair p;
  pipes = &p;
  std::atomic<bool> published{false};
  std::string native_outcome;
  std::thread native([&] {
    ASSERT_EQ(kest_c_thread_register(), 1);
    kest_leave_blocking_section();
    native_descriptor = kest::thread::self();
    published = true;
    native_outcome = raised_by([] { kest_blocking_call(read_one, nullptr, kest_unblock_eintr, nullptr); });
    kest_enter_blocking_section();
    kest_c_thread_unregister();
  });
  ASSERT_TRUE(eventually([&] { return published.load() && in_wait(native_descriptor); }));
  EXPECT_TRUE(kest::thread::interrupt(native_descriptor));
  {
    kest_blocking_section outside;
    native.join();
  }
  EXPECT_EQ(native_outcome, "Thread.Interrupted");
  kest_remove_global_root(&native_descriptor);
}

// ---- fork -------------------------------------------------------------------

TEST_F(ThreadModule, AForkChildKeepsItsOwnPendingInterruptsAndDropsTheOthers) {
  value self = kest::thread::self();
  value other = kest_unit;
  kest_local_roots roots(self, other);
  gate = false;
  static std::string other_raised;
  other = kest::thread::spawn([] {
    other_raised = raised_by([] {
      {
        kest::thread::defer_interrupts held;
        while (!gate.load()) kest::thread::sleep(0.05);
      }
      kest_poll();
    });
  });
  // Fork while the other thread is parked in its wait, not starting up (a
  // thread inside malloc at the fork hangs the child under AddressSanitizer).
  ASSERT_TRUE(eventually([&] { return in_wait(other); }));
  pid_t pid;
  bool others_dropped = false;
  {
    kest::thread::defer_interrupts held;
    ASSERT_TRUE(kest::thread::interrupt(self));
    ASSERT_TRUE(kest::thread::interrupt(other));
    const kest_thread_interrupt_counts before = counts_now();
    pid = kest_fork();
    if (pid == 0) others_dropped = counts_now().dropped_exit == before.dropped_exit + 1;
  }
  if (pid == 0) {
    const std::string mine = raised_by([] { kest_poll(); });
    _exit((others_dropped ? 0 : 1) | (mine == "Thread.Interrupted" ? 0 : 2));
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(raised_by([] { kest_poll(); }), "Thread.Interrupted") << "the parent keeps its own too";
  const int status = wait_for_child(pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the other thread's interrupt was not dropped; 2: the forking thread's was lost";
  gate = true;
  kest::thread::join(other);
  EXPECT_EQ(other_raised, "Thread.Interrupted") << "the parent's other thread keeps its interrupt";
}

// ---- a thread's result ----------------------------------------------------

value return_text(value env, value) { return env; }
value raise_failure(value, value) { kest_failwith("no result"); }

TEST_F(ThreadModule, ResultGivesWhatTheClosureReturnedOrRaisesWhatEndedIt) {
  value text = kest_alloc_string("kept by the descriptor");
  value returned = kest_unit, raising = kest_unit, callable = kest_unit;
  kest_local_roots roots(text, returned, raising, callable);
  returned = kest::thread::create(closure_of(return_text, text));
  text = kest_unit;
  kest::thread::join(returned);
  kest_collect();  // only the descriptor keeps the value
  value r = kest::thread::result(returned);
  ASSERT_TRUE(kest_is_block(r) && kest_tag_of(r) == KEST_TAG_STRING);
  EXPECT_STREQ(kest_string_bytes(r), "kept by the descriptor");
  EXPECT_EQ(kest::thread::result(returned), r) << "asked again, the same value";

  testing::internal::CaptureStderr();
  raising = kest::thread::create(closure_of(raise_failure));
  EXPECT_EQ(raised_by([&] { kest::thread::result(raising); }), "Failure(\"no result\")");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("killed on uncaught exception Failure"), std::string::npos)
      << "the report is still printed when it ends";

  callable = kest::thread::spawn([] {});
  EXPECT_EQ(kest::thread::result(callable), kest_unit);
  // A thread the thread library started for someone else keeps no result.
  value bare = kest_thread_new(closure_of(return_text, kest_value_of_int(1)));
  kest_local_roots bare_root(bare);
  EXPECT_EQ(raised_by([&] { kest::thread::result(bare); }).rfind("Failure(\"Thread.result: the thread has no result", 0),
            0u);
}

}  // namespace
