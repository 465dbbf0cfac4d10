// When a queue's waiter is woken by a push made while the pusher keeps the
// runtime: a waiter of the pusher's domain once the runtime is there for it
// (the pusher's tick request at the latest), a waiter of another domain at
// once, whether or not the pusher ever gives its runtime up.
#include <atomic>
#include <string>

#include "kest/sync.h"
#include "module_fixture.h"

namespace {

value wake_queue = kest_unit, other_thread = kest_unit;
std::atomic<bool> popped{false}, other_known{false};

bool blocked_in_pop(value th) {
  const kest::thread::thread_status s = kest::thread::status(th);
  return s.state == kest::thread::run_state::blocked && s.blocked_in != nullptr &&
         std::string(s.blocked_in) == "Queue.pop";
}

value pop_one(value, value) {
  EXPECT_EQ(kest::queue::pop(wake_queue), kest_value_of_int(7));
  popped = true;
  return kest_unit;
}

value pop_one_in_domain(value, value) {
  kest_modify(&other_thread, kest::thread::self());
  other_known = true;  // after the store: the main thread reads it then
  return pop_one(kest_unit, kest_unit);
}

class QueueWake : public ThreadModule {
 protected:
  void SetUp() override {
    ThreadModule::SetUp();
    for (value* root : {&wake_queue, &other_thread}) kest_register_global_root(root);
    wake_queue = kest::queue::create();
    popped = false;
    other_known = false;
  }
};

// The pusher runs on without blocking: the ticks alone (every 5 ms) give
// the consumer its wake-up, and then the runtime.
TEST_F(QueueWake, APusherThatKeepsTheRuntimeStillWakesItsDomainsWaiter) {
  kest::thread::set_switch_interval(5);
  value th = kest_unit;
  kest_local_roots roots(th);
  th = kest::thread::create(closure_of(pop_one));
  ASSERT_TRUE(eventually([&] { return blocked_in_pop(th); }));
  kest::queue::push(wake_queue, kest_value_of_int(7));
  const uint64_t deadline = monotonic_ns() + 20'000'000'000;
  while (!popped.load() && monotonic_ns() < deadline) kest_poll();
  EXPECT_TRUE(popped.load()) << "the waiter was never woken";
  kest::thread::join(th);
}

// A waiter of another domain does not wait for this domain's holder, which
// here never reaches a safepoint until the item is taken.
TEST_F(QueueWake, AWaiterOfAnotherDomainIsWokenAtOnce) {
  value domain = kest_unit;
  kest_local_roots roots(domain);
  domain = kest_domain_spawn(closure_of(pop_one_in_domain));
  ASSERT_TRUE(eventually([] { return other_known.load() && blocked_in_pop(other_thread); }));
  kest::queue::push(wake_queue, kest_value_of_int(7));
  const uint64_t deadline = monotonic_ns() + 20'000'000'000;
  while (!popped.load() && monotonic_ns() < deadline) {
  }
  EXPECT_TRUE(popped.load()) << "the other domain's waiter waited for this domain's holder";
  EXPECT_EQ(raised_by([&] { kest_domain_join(domain); }), "");
}

}  // namespace
