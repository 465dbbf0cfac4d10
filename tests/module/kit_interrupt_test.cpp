// The kit's waits cut short by an interrupt: each raises it where it waits,
// and leaves the object as if the wait had never begun (a barrier breaks,
// as a party that gives up breaks it); an interrupt wins over a wake-up that
// comes right after it, and one that comes after a barrier's round counted
// the party touches no later round.
#include <functional>
#include <string>

#include "kest/sync.h"
#include "module_fixture.h"

namespace {

value object = kest_unit;  // the kit object of the case
std::string outcome;       // what the waiting thread's wait raised

struct interrupted_wait {
  const char* name;
  const char* blocked_in;
  std::function<value()> make;          // the object, in the state that makes the wait wait
  std::function<void()> wait;           // the wait, in the waiting thread
  std::function<std::string()> after;   // checks the state it left: "" or what is wrong
};

value run_wait(value env, value) {
  auto* c = reinterpret_cast<const interrupted_wait*>(kest_int_of_value(env));
  outcome = raised_by(c->wait);
  return kest_unit;
}

bool waits_in(value th, const char* what) {
  kest::thread::thread_status s = kest::thread::status(th);
  return s.state == kest::thread::run_state::blocked && s.blocked_in != nullptr && std::string(s.blocked_in) == what;
}

TEST_F(ThreadModule, KitWaitsEndByInterruptLeavingNothingBehind) {
  kest_register_global_root(&object);
  const interrupted_wait cases[] = {
      {"pop from an empty queue", "Queue.pop", [] { return kest::queue::create(1); },
       [] { kest::queue::pop(object); },
       [] {
         // Nothing was claimed: the next value is there for the next taker.
         kest::queue::push(object, kest_value_of_int(5));
         std::optional<value> v = kest::queue::try_pop(object);
         return v == std::optional<value>(kest_value_of_int(5)) ? "" : "the value was claimed by the interrupted pop";
       }},
      {"push to a full queue", "Queue.push",
       [] {
         value q = kest::queue::create(1);
         kest_local_roots roots(q);
         kest::queue::push(q, kest_value_of_int(1));
         return q;
       },
       [] { kest::queue::push(object, kest_value_of_int(2)); },
       [] {
         if (kest::queue::size(object) != 1) return "the interrupted push appended its value";
         if (kest::queue::pop(object) != kest_value_of_int(1)) return "the first value is gone";
         // The place the pusher might have claimed is free, and only one.
         if (!kest::queue::try_push(object, kest_value_of_int(3))) return "a place stays claimed";
         return kest::queue::try_push(object, kest_value_of_int(4)) ? "the capacity was passed" : "";
       }},
      {"acquire a semaphore at 0", "Semaphore.acquire", [] { return kest::semaphore::create(0, 1); },
       [] { kest::semaphore::acquire(object); },
       [] {
         kest::semaphore::release(object);
         return kest::semaphore::try_acquire(object) ? "" : "the unit released went to the interrupted acquire";
       }},
      {"wait for an event", "Event.wait", [] { return kest::event::create(); }, [] { kest::event::wait(object); },
       [] {
         if (kest::event::is_set(object)) return "the event was set";
         kest::event::set(object);
         return kest::event::wait_for(object, 0) ? "" : "the event cannot be set";
       }},
      {"wait at a barrier", "Barrier.wait", [] { return kest::barrier::create(2); },
       [] { kest::barrier::wait(object); },
       [] {
         if (!kest::barrier::is_broken(object)) return "the barrier stayed whole";
         kest::barrier::reset(object);
         return kest::barrier::waiting(object) == 0 ? "" : "the interrupted party is still counted";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    object = c.make();
    outcome.clear();
    value th = kest::thread::create(closure_of(run_wait, kest_value_of_int(reinterpret_cast<intptr_t>(&c))));
    kest_local_roots roots(th);
    ASSERT_TRUE(eventually([&] { return waits_in(th, c.blocked_in); }));
    EXPECT_TRUE(kest::thread::interrupt(th));
    kest::thread::join(th);
    EXPECT_EQ(outcome, "Thread.Interrupted");
    EXPECT_EQ(c.after(), "");
  }
  kest_remove_global_root(&object);
}

// ---- an interrupt, then at once what the wait waits for --------------------

value partner = kest_unit;       // a thread of the case's own
std::string partner_outcome;     // what its part raised
bool returned = false;           // the waiting thread's wait returned normally

struct raced_wait {
  const char* name;
  const char* blocked_in;
  std::function<value()> make;              // the object, in the state that makes the wait wait
  std::function<void()> wait;               // the wait, in the waiting thread
  std::function<void()> make_ready;         // right after the interrupt, in the interrupting thread
  bool returns;                             // the wait ends as satisfied, the interrupt raised after it
  std::function<std::string()> after;       // the state left: "" or what is wrong
};

value run_raced_wait(value env, value) {
  auto* c = reinterpret_cast<const raced_wait*>(kest_int_of_value(env));
  outcome = raised_by([c] {
    c->wait();
    returned = true;
    kest_poll();  // a safepoint: an interrupt still queued is raised here
  });
  return kest_unit;
}

value partner_arrives(value, value) {
  partner_outcome = raised_by([] { kest::barrier::wait(object); });
  return kest_unit;
}

// The interrupter makes the wait ready before the waiter has the runtime
// back: without the interrupt tested first, the waiter takes the value, the
// unit or the lock, and raises only at its next safepoint (inside its
// critical section, or with the item lost); a barrier party whose round
// counted it would break the round after. Each case runs many rounds: the
// order of the waiter's wake-ups varies between them.
TEST_F(ThreadModule, AnInterruptWinsOverAWakeUpThatComesRightAfterIt) {
  kest_register_global_root(&object);
  kest_register_global_root(&partner);
  const raced_wait cases[] = {
      {"pop, then a push", "Queue.pop", [] { return kest::queue::create(1); }, [] { kest::queue::pop(object); },
       [] { kest::queue::push(object, kest_value_of_int(5)); }, false,
       [] {
         return kest::queue::try_pop(object) == std::optional<value>(kest_value_of_int(5)) ? ""
                                                                                          : "the item went to the interrupted pop";
       }},
      {"push, then a pop", "Queue.push",
       [] {
         value q = kest::queue::create(1);
         kest_local_roots roots(q);
         kest::queue::push(q, kest_value_of_int(1));
         return q;
       },
       [] { kest::queue::push(object, kest_value_of_int(2)); }, [] { kest::queue::pop(object); }, false,
       [] { return kest::queue::size(object) == 0 ? "" : "the interrupted push appended its value"; }},
      {"acquire, then a release", "Semaphore.acquire", [] { return kest::semaphore::create(0); },
       [] { kest::semaphore::acquire(object); }, [] { kest::semaphore::release(object); }, false,
       [] { return kest::semaphore::try_acquire(object) ? "" : "the unit went to the interrupted acquire"; }},
      {"lock, then an unlock", "Mutex.lock",
       [] {
         value m = kest::mutex::create();
         kest_local_roots roots(m);
         kest::mutex::lock(m);
         return m;
       },
       [] { kest::mutex::lock(object); }, [] { kest::mutex::unlock(object); }, false,
       [] {
         std::string r = raised_by([] {
           if (!kest::mutex::try_lock(object)) kest_failwith("held");
           kest::mutex::unlock(object);
         });
         return r.empty() ? "" : "the interrupted lock took the mutex: " + r;
       }},
      {"join a queue's tasks, then the last is done", "Queue.join",
       [] {
         value q = kest::queue::create();
         kest_local_roots roots(q);
         kest::queue::push(q, kest_unit);
         kest::queue::pop(q);
         return q;
       },
       [] { kest::queue::join(object); }, [] { kest::queue::task_done(object); }, false,
       [] { return kest::queue::join_for(object, 0) ? "" : "a task is left"; }},
      {"wait for an event, then a set", "Event.wait", [] { return kest::event::create(); },
       [] { kest::event::wait(object); }, [] { kest::event::set(object); }, false,
       [] { return kest::event::is_set(object) ? "" : "the set was lost"; }},
      {"wait at a barrier, then its round ends and the next begins", "Barrier.wait",
       [] { return kest::barrier::create(2); }, [] { kest::barrier::wait(object); },
       [] {
         // Ends the waiter's round, then meets a new party in the next one
         // while the interrupted party still has to take the runtime back.
         kest::barrier::wait(object);
         partner_outcome = "not run";
         partner = kest::thread::create(closure_of(partner_arrives));
         kest::barrier::wait(object);
       },
       true,
       [] {
         kest::thread::join(partner);
         if (!partner_outcome.empty()) return "the next round broke: " + partner_outcome;
         return std::string(kest::barrier::is_broken(object) ? "the barrier broke" : "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string failed;  // the first round that went wrong, and how
    for (int round = 0; round < 100 && failed.empty(); ++round) {
      object = c.make();
      outcome.clear();
      returned = false;
      value th = kest::thread::create(closure_of(run_raced_wait, kest_value_of_int(reinterpret_cast<intptr_t>(&c))));
      kest_local_roots roots(th);
      ASSERT_TRUE(eventually([&] { return waits_in(th, c.blocked_in); }));
      // Both at once: nothing between them lets the waiter run.
      ASSERT_TRUE(kest::thread::interrupt(th));
      c.make_ready();
      kest::thread::join(th);
      const std::string left = c.after();
      if (outcome != "Thread.Interrupted" || returned != c.returns || !left.empty())
        failed = "round " + std::to_string(round) + ": raised \"" + outcome + "\", the wait " +
                 (returned ? "returned" : "did not return") + (left.empty() ? "" : "; " + left);
    }
    EXPECT_EQ(failed, "");
  }
  kest_remove_global_root(&partner);
  kest_remove_global_root(&object);
}

// ---- an interrupt while a signal handler runs inside a wait ------------------

std::atomic<bool> in_handler{false}, handler_may_return{false};
std::string helper_saw;  // what the helper's own part raised

// Runs in the first thread, inside its wait: gives the runtime up until the
// helper has served the wait and interrupted it.
value handler_giving_the_runtime_up(value, value) {
  in_handler = true;
  kest_blocking_section outside;
  while (!handler_may_return.load()) usleep(100);
  return kest_unit;
}

struct served_meanwhile {
  const char* name;
  std::function<value()> make;        // the object, in the state that makes the wait wait
  std::function<void()> wait;         // the first thread's wait
  std::function<void()> serve;        // in the helper, while the handler runs
  bool returns;                       // the wait ends as satisfied, the interrupt raised after it
  std::function<std::string()> after;  // the state left: "" or what is wrong
};

// env: the case; the first thread's descriptor is `partner`.
value serve_then_interrupt(value env, value) {
  auto* c = reinterpret_cast<const served_meanwhile*>(kest_int_of_value(env));
  while (!in_handler.load()) {
    kest_blocking_section outside;
    usleep(100);
  }
  helper_saw = raised_by(c->serve);
  kest::thread::interrupt(partner);
  handler_may_return = true;
  return kest_unit;
}

// The first thread (which runs the handlers) waits; a signal's handler runs
// in its wait and gives the runtime up; meanwhile the object serves the wait
// and the thread is interrupted. The interrupt is asked about as when it
// ends a wait: abandon() first, so a barrier's round that counted the party
// ends its wait, and what can be passed on is left to others.
TEST_F(ThreadModule, AnInterruptWhileAHandlerRunsInAWaitIsTakenAsOneThatEndsTheWait) {
  kest_register_global_root(&object);
  kest_register_global_root(&partner);
  kest_install_signal_handler(SIGUSR1, closure_of(handler_giving_the_runtime_up));
  const served_meanwhile cases[] = {
      {"wait at a barrier, its round released", [] { return kest::barrier::create(2); },
       [] { kest::barrier::wait(object); }, [] { kest::barrier::wait(object); }, true,
       [] { return std::string(kest::barrier::is_broken(object) ? "the barrier broke" : ""); }},
      {"pop, an item pushed", [] { return kest::queue::create(); }, [] { kest::queue::pop(object); },
       [] { kest::queue::push(object, kest_value_of_int(5)); }, false,
       [] {
         if (kest::queue::waiting(object) != 0) return "a popper is still counted";
         return kest::queue::try_pop(object) == std::optional<value>(kest_value_of_int(5)) ? ""
                                                                                          : "the item went to the interrupted pop";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    object = c.make();
    partner = kest::thread::self();
    in_handler = handler_may_return = false;
    helper_saw = "not run";
    value helper = kest::thread::create(closure_of(serve_then_interrupt, kest_value_of_int(reinterpret_cast<intptr_t>(&c))));
    value sender = kest::thread::spawn([] {
      kest::thread::sleep(0.01);  // once the first thread waits
      kill(getpid(), SIGUSR1);
    });
    kest_local_roots roots(helper, sender);
    bool wait_returned = false;
    const std::string raised = raised_by([&] {
      c.wait();
      wait_returned = true;
      kest_poll();  // an interrupt left queued is raised here
    });
    kest::thread::join(helper);
    kest::thread::join(sender);
    EXPECT_EQ(raised, "Thread.Interrupted");
    EXPECT_EQ(wait_returned, c.returns);
    EXPECT_EQ(helper_saw, "");
    EXPECT_EQ(c.after(), "");
  }
  kest_remove_signal_handler(SIGUSR1);
  kest_remove_global_root(&partner);
  kest_remove_global_root(&object);
}

}  // namespace
