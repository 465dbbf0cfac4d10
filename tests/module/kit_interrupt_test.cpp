// The kit's waits cut short by an interrupt: each raises it where it waits,
// and leaves the object as if the wait had never begun (a barrier breaks,
// as a party that gives up breaks it).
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

}  // namespace
