// The synchronization kit: queues, semaphores, events and barriers, with
// their timed forms, close and break semantics, and misuse.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <string>
#include <vector>

#include "kest/sync.h"
#include "module_fixture.h"

namespace {

// True once the thread waits in the named operation. Tests poll it before they act, so that they
// meet a thread already waiting. The null check comes before the string is built, and the text is
// compared, not the pointer.
bool blocked_in(value th, const char* what) {
  kest::thread::thread_status s = kest::thread::status(th);
  return s.state == kest::thread::run_state::blocked && s.blocked_in != nullptr && std::string(s.blocked_in) == what;
}

// ---- FIFO and exactly once, many producers and consumers -----------------

// Collects at every allocation: a value the queue, a producer or a consumer
// failed to keep alive is reused at once, and the checks below see it.
class QueueUnderCollections : public ::testing::Test {
 protected:
  // Sets its own parameters, so it starts the runtime itself; the thread module is initialised
  // after the runtime.
  void SetUp() override {
    kest_runtime_params params = kest_default_params();
    params.backtraces = 0;
    params.gc_threshold_words = 1;
    kest_runtime_init(&params);
    kest::thread::init();
  }
};

// 1200 items in a round, each known by its producer and sequence number.
constexpr int producers = 4, consumers = 4, per_producer = 300;
value shared_queue = kest_unit;
// Each consumer appends only to its own vector, so no lock is needed; the test reads them after
// joining the consumers.
std::vector<std::pair<intptr_t, intptr_t>> received[consumers];  // (producer, sequence), per consumer
std::atomic<int> closed_seen{0};

// env: the producer's number. Each item is a fresh block {producer, seq}.
value produce(value env, value) {
  // `item` goes straight into push with no allocation in between here, so this frame needs no root
  // for it. `env` is an integer, not a heap block. The sequence numbers rise, which the order
  // check uses.
  for (intptr_t i = 0; i < per_producer; ++i) {
    value item = kest_alloc_2(0, env, kest_value_of_int(i));
    kest::queue::push(shared_queue, item);
  }
  return kest_unit;
}

// The first thread of a second domain: runs every producer there.
value produce_in_domain(value, value) {
  // The handles are rooted because each create may collect while earlier ones are held. All
  // producers are joined before this thread, and with it the domain, ends.
  value mine = kest_alloc(producers, 0);
  kest_local_roots roots(mine);
  for (int i = 0; i < producers; ++i)
    kest_modify(&kest_field(mine, i), kest::thread::create(closure_of(produce, kest_value_of_int(i))));
  for (int i = 0; i < producers; ++i) kest::thread::join(kest_field(mine, i));
  return kest_unit;
}

value consume(value env, value) {
  auto& mine = received[kest_int_of_value(env)];
  for (;;) {
    // Wraps a single pop: an empty string means an item was taken and the loop goes on, any other
    // text is the exception that ends it.
    std::string raised = raised_by([&] {
      value item = kest::queue::pop(shared_queue);
      kest_local_roots roots(item);
      kest_alloc(2, 0);  // a collection while the item lives only in this frame
      mine.emplace_back(kest_int_of_value(kest_field(item, 0)), kest_int_of_value(kest_field(item, 1)));
    });
    if (raised.empty()) continue;
    // Only Queue.Closed from pop is counted. Another exception ends the consumer as well, but
    // leaves the count short of 4, so the test fails instead of looping.
    if (raised.rfind("Queue.Closed(\"Queue.pop: ", 0) == 0) ++closed_seen;
    return kest_unit;
  }
}

TEST_F(QueueUnderCollections, EveryValueArrivesOnceInOrderPerProducer) {
  kest_register_global_root(&shared_queue);
  // A capacity of 0 means unbounded. The bounds of 3 and 5 are far below the 1200 items, so
  // producers have to wait for consumers again and again.
  const struct {
    const char* name;
    intptr_t capacity;
    bool producers_in_other_domain;
  } cases[] = {{"bounded, one domain", 3, false},
               {"unbounded, one domain", 0, false},
               {"bounded, producers in a second domain", 5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shared_queue = kest::queue::create(c.capacity);
    closed_seen = 0;
    for (auto& r : received) r.clear();
    // Slots 0 to 3 are the consumers and 4 to 7 the producers. When the producers run in the
    // second domain, the upper slots get no threads.
    value threads = kest_alloc(consumers + producers, 0);
    value domain = kest_unit;
    kest_local_roots roots(threads, domain);
    for (int i = 0; i < consumers; ++i)
      kest_modify(&kest_field(threads, i), kest::thread::create(closure_of(consume, kest_value_of_int(i))));
    if (c.producers_in_other_domain) {
      domain = kest_domain_spawn(closure_of(produce_in_domain));
      // With room for only 5 items the producers can't finish unless this domain's consumers run
      // during the join.
      kest_domain_join(domain);
    } else {
      for (int i = 0; i < producers; ++i)
        kest_modify(&kest_field(threads, consumers + i),
                    kest::thread::create(closure_of(produce, kest_value_of_int(i))));
      for (int i = 0; i < producers; ++i) kest::thread::join(kest_field(threads, consumers + i));
    }
    // Closed only when every producer has ended, since a push to a closed queue raises. The
    // consumers first take what is left, then end on the exception.
    kest::queue::close(shared_queue);
    for (int i = 0; i < consumers; ++i) kest::thread::join(kest_field(threads, i));

    EXPECT_EQ(closed_seen.load(), consumers) << "every consumer ends on Queue.Closed";
    // One counter for each item, at p * 300 + seq: item 17 of producer 2 is counted at 617.
    std::vector<int> count(producers * per_producer, 0);
    for (const auto& mine : received) {
      // Order is checked within one consumer's vector, where a producer's items must rise even
      // though some went to other consumers. Starting at -1 lets sequence number 0 pass.
      std::vector<intptr_t> last(producers, -1);
      for (auto [p, seq] : mine) {
        // Asserted before the numbers are used as indexes, since a damaged item could point
        // outside both vectors.
        ASSERT_TRUE(p >= 0 && p < producers && seq >= 0 && seq < per_producer) << "a corrupted item";
        EXPECT_GT(seq, last[p]) << "producer " << p << "'s values out of order";
        last[p] = seq;
        ++count[p * per_producer + seq];
      }
    }
    // Each counter must be exactly 1: 0 is a lost item, 2 a duplicate.
    EXPECT_EQ(std::count(count.begin(), count.end(), 1), producers * per_producer) << "lost or duplicated values";
    EXPECT_EQ(kest::queue::size(shared_queue), 0);
  }
  kest_remove_global_root(&shared_queue);
}

// ---- close with waiters on both sides -------------------------------------

value full_queue = kest_unit, empty_queue = kest_unit;
// One slot for each thread: 0 and 1 push, 2 and 3 pop. A slot is written when the wait ends and
// read after the join.
std::string outcomes[4];

value push_to_full(value env, value) {
  outcomes[kest_int_of_value(env)] = raised_by([] { kest::queue::push(full_queue, kest_value_of_int(9)); });
  return kest_unit;
}
value pop_from_empty(value env, value) {
  outcomes[kest_int_of_value(env)] = raised_by([] { kest::queue::pop(empty_queue); });
  return kest_unit;
}

TEST_F(ThreadModule, CloseWakesWaitersOnBothSidesAndPopDrainsFirst) {
  kest_register_global_root(&full_queue);
  kest_register_global_root(&empty_queue);
  full_queue = kest::queue::create(1);
  empty_queue = kest::queue::create();
  // Takes the only place, so both pushers have to wait.
  kest::queue::push(full_queue, kest_value_of_int(1));
  value th = kest_alloc(4, 0);
  kest_local_roots roots(th);
  for (int i = 0; i < 4; ++i)
    kest_modify(&kest_field(th, i), kest::thread::create(closure_of(i < 2 ? push_to_full : pop_from_empty,
                                                                    kest_value_of_int(i))));
  // All four must be waiting before the close. A thread that came later would only meet a closed
  // queue and test nothing about waking.
  for (int i = 0; i < 4; ++i) {
    const char* wait = i < 2 ? "Queue.push" : "Queue.pop";
    EXPECT_TRUE(eventually([&] { return blocked_in(kest_field(th, i), wait); })) << i;
  }
  kest::queue::close(full_queue);
  kest::queue::close(empty_queue);
  for (int i = 0; i < 4; ++i) kest::thread::join(kest_field(th, i));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(outcomes[i], "Queue.Closed(\"Queue.push: the queue is closed\")");
  for (int i = 2; i < 4; ++i) EXPECT_EQ(outcomes[i], "Queue.Closed(\"Queue.pop: the queue is closed and empty\")");

  // The closed full queue still hands out what it holds, then raises.
  EXPECT_TRUE(kest::queue::is_closed(full_queue));
  // The 1 comes out and the next pop raises, which also shows that neither pusher's 9 was
  // appended.
  EXPECT_EQ(kest::queue::pop(full_queue), kest_value_of_int(1));
  EXPECT_EQ(raised_by([] { kest::queue::pop(full_queue); }),
            "Queue.Closed(\"Queue.pop: the queue is closed and empty\")");
  // On a closed queue try_push raises; false is its answer for a full one.
  EXPECT_EQ(raised_by([] { kest::queue::try_push(full_queue, kest_unit); }),
            "Queue.Closed(\"Queue.try_push: the queue is closed\")");
  kest_remove_global_root(&full_queue);
  kest_remove_global_root(&empty_queue);
}

// ---- timed forms leave nothing behind ---------------------------------------

value timed_queue = kest_unit;
// Starts at -1, a value that is never pushed, so 7 can only come from the pop.
std::atomic<intptr_t> got{-1};

value pop_and_note(value, value) {
  got = kest_int_of_value(kest::queue::pop(timed_queue));
  return kest_unit;
}

TEST_F(ThreadModule, TimedQueueWaitsRunOutAndLeaveNoWaiterBehind) {
  kest_register_global_root(&timed_queue);
  timed_queue = kest::queue::create(1);
  EXPECT_FALSE(kest::queue::pop_for(timed_queue, 0.02).has_value());
  EXPECT_FALSE(kest::queue::try_pop(timed_queue).has_value());
  EXPECT_TRUE(kest::queue::try_push(timed_queue, kest_value_of_int(1)));
  EXPECT_FALSE(kest::queue::try_push(timed_queue, kest_value_of_int(2)));
  // Runs out because the place is taken. The size of 1 and the value popped below show that the 2
  // left no trace.
  EXPECT_FALSE(kest::queue::push_for(timed_queue, kest_value_of_int(2), 0.02));
  EXPECT_EQ(kest::queue::size(timed_queue), 1);
  // A very large timeout has to be accepted; the call returns at once because a value is there.
  EXPECT_EQ(kest::queue::pop_for(timed_queue, 1e9), std::optional<value>(kest_value_of_int(1)));

  // A popper that timed out must not keep the next value's wake-up from a
  // popper that still waits.
  value waiter = kest::thread::create(closure_of(pop_and_note));
  kest_local_roots roots(waiter);
  ASSERT_TRUE(eventually([&] { return blocked_in(waiter, "Queue.pop"); }));
  // This pop starts after the other thread is waiting and gives up before the push. If the push
  // spent its wake-up on it, the join below would never return.
  EXPECT_FALSE(kest::queue::pop_for(timed_queue, 0.02).has_value());
  kest::queue::push(timed_queue, kest_value_of_int(7));
  kest::thread::join(waiter);
  EXPECT_EQ(got.load(), 7);

  // NaN makes every ordered comparison false, so a bare test for less than zero would let it
  // through. rfind at position 0 checks only how the message begins.
  for (double bad : {-1.0, std::nan("")})
    EXPECT_EQ(
        raised_by([bad] { kest::queue::pop_for(timed_queue, bad); }).rfind("InvalidArgument(\"Queue.pop_for: ", 0),
        0u);
  kest_remove_global_root(&timed_queue);
}

// ---- a queue keeps its values alive, and only it ---------------------------

std::atomic<int> finalized{0};
// Only the finalizer is filled in, and it counts blocks as they are collected. Nothing but the
// test below makes such blocks, so it can compare whole counts.
const kest_custom_operations counted_ops = {
    "test.counted", [](value) { finalized.fetch_add(1); }, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

TEST_F(ThreadModule, QueueKeepsItsValuesAliveAndOnlyThem) {
  // Unbounded, or with a bound far beyond memory: either grows past its
  // first room as it fills.
  value q = kest::queue::create((intptr_t)1 << 40);
  // Roots the variable, not one queue, so a new value assigned to q leaves the earlier queue
  // unreachable.
  kest_local_roots roots(q);
  for (int i = 0; i < 40; ++i) kest::queue::push(q, kest_value_of_int(i));
  for (int i = 0; i < 40; ++i) ASSERT_EQ(kest::queue::pop(q), kest_value_of_int(i));
  q = kest::queue::create();
  // Each block is handed straight to push, which leaves the queue as the one thing that keeps it
  // alive.
  for (int i = 0; i < 40; ++i) kest::queue::push(q, kest_alloc_custom(&counted_ops, 8, 0, 1));
  kest_collect();
  EXPECT_EQ(finalized.load(), 0) << "queued values were collected";
  // The results are dropped, so 30 blocks become garbage while 10 stay queued. Dropping the queue
  // itself then brings the count to 40.
  for (int i = 0; i < 30; ++i) kest::queue::pop(q);
  kest_collect();
  EXPECT_EQ(finalized.load(), 30) << "popped values are not kept by the queue";
  q = kest_unit;
  kest_collect();
  EXPECT_EQ(finalized.load(), 40) << "an unreachable queue goes with what it holds";
}

// ---- semaphores --------------------------------------------------------------

value sem = kest_unit;
std::atomic<int> acquired{0};

// `acquired` goes up only after the wait succeeds. It is never reset, so the check for exactly 2
// expects no earlier use in the same process.
value acquire_once(value, value) {
  kest::semaphore::acquire(sem);
  ++acquired;
  return kest_unit;
}

TEST_F(ThreadModule, SemaphoreCountsWakesAndKeepsItsBound) {
  kest_register_global_root(&sem);
  // Starts at 1 with a bound of 2: the first release fits, the second has to be refused.
  sem = kest::semaphore::create(1, 2);
  kest::semaphore::release(sem);
  EXPECT_EQ(kest::semaphore::count(sem), 2);
  EXPECT_EQ(raised_by([] { kest::semaphore::release(sem); }),
            "Failure(\"Semaphore.release: released above the semaphore's bound\")");
  EXPECT_EQ(kest::semaphore::count(sem), 2) << "a refused release changes nothing";
  // Without a bound the only limit is the count's own range, and the refusal says so.
  struct {
    // The sum passes INTPTR_MAX from either side: once with a full count plus 1, once with a small
    // count plus a huge release.
    intptr_t initial, released;
  } const overflowing[] = {{INTPTR_MAX, 1}, {5, INTPTR_MAX}};
  for (const auto& c : overflowing) {
    const intptr_t initial = c.initial, released = c.released;  // plain locals: lambdas capture them
    value unbounded = kest::semaphore::create(initial);
    kest_local_roots kept(unbounded);
    EXPECT_EQ(raised_by([&] { kest::semaphore::release(unbounded, released); }),
              "Failure(\"Semaphore.release: the count would overflow\")")
        << initial << " + " << released;
    EXPECT_EQ(kest::semaphore::count(unbounded), initial);
  }
  // The count goes from 2 to 1 here and to 0 with the next call, so the two after that must fail.
  EXPECT_TRUE(kest::semaphore::try_acquire(sem));
  EXPECT_TRUE(kest::semaphore::acquire_for(sem, 0.01));
  EXPECT_FALSE(kest::semaphore::try_acquire(sem));
  EXPECT_FALSE(kest::semaphore::acquire_for(sem, 0.02));

  value a = kest::thread::create(closure_of(acquire_once)), b = kest_unit;
  // b already holds kest_unit when it is rooted, and a is rooted before the second create, which
  // may collect.
  kest_local_roots roots(a, b);
  b = kest::thread::create(closure_of(acquire_once));
  // Both must be waiting, so that one release of 2 has two threads to wake. If it woke only one, a
  // join below would not return.
  ASSERT_TRUE(eventually([&] { return blocked_in(a, "Semaphore.acquire") && blocked_in(b, "Semaphore.acquire"); }));
  kest::semaphore::release(sem, 2);
  kest::thread::join(a);
  kest::thread::join(b);
  EXPECT_EQ(acquired.load(), 2);
  EXPECT_EQ(kest::semaphore::count(sem), 0);
  // A release of 0 is refused as a wrong argument, and so is an initial count of 3 above a bound
  // of 2 in the next check.
  EXPECT_EQ(raised_by([] { kest::semaphore::release(sem, 0); }).rfind("InvalidArgument(\"Semaphore.release: ", 0),
            0u);
  EXPECT_EQ(raised_by([] { kest::semaphore::create(3, 2); }).rfind("InvalidArgument(\"Semaphore.create: ", 0), 0u);
  kest_remove_global_root(&sem);
}

// A semaphore a thread of the parent waits on at the fork works in the
// child (its guard and condition variable re-made, the waiter forgotten), and
// the child's collector finalizes it: destroying a condition variable that
// still counted the parent's waiter would wait for ever.
TEST_F(ThreadModule, ForkChildUsesAndDropsAKitObjectAParentThreadWaitedOn) {
  kest_register_global_root(&sem);
  sem = kest::semaphore::create(0);
  value waiter = kest::thread::create(closure_of(acquire_once));
  kest_local_roots roots(waiter);
  // The waiter has to be inside the semaphore at the fork, as that is the state the child
  // inherits.
  ASSERT_TRUE(eventually([&] { return blocked_in(waiter, "Semaphore.acquire"); }));

  pid_t pid = kest_fork();
  if (pid == 0) {
    // Drops the child's handle to the lost thread, so that it can't be what keeps the semaphore
    // alive in the collection below.
    waiter = kest_unit;
    bool ok = !kest::semaphore::acquire_for(sem, 0.01);  // nobody released
    // The unit must stay in the count for try_acquire to find, and not go to the waiter that
    // doesn't exist in the child.
    kest::semaphore::release(sem);
    ok = ok && kest::semaphore::try_acquire(sem);
    // The total covers custom blocks of all kinds since the start, so it is read before the
    // semaphore is dropped and only has to grow.
    const uint64_t finalized = kest_gc_stats().customs_finalized;
    sem = kest_unit;
    kest_collect();
    _exit(ok && kest_gc_stats().customs_finalized > finalized ? 0 : 1);
  }
  // Reached by the parent alone; a failed fork gives a negative pid.
  ASSERT_GT(pid, 0);
  int status = wait_for_child(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The parent's semaphore is untouched by what the child did to its copy, so its waiter still
  // needs this unit before it can be joined.
  kest::semaphore::release(sem);
  kest::thread::join(waiter);
  kest_remove_global_root(&sem);
}

// ---- events --------------------------------------------------------------------

value ev = kest_unit;
std::atomic<int> woke{0};

value wait_event(value, value) {
  kest::event::wait(ev);
  ++woke;
  return kest_unit;
}

TEST_F(ThreadModule, EventSetWakesEveryWaiterEvenIfClearedAtOnce) {
  kest_register_global_root(&ev);
  ev = kest::event::create();
  EXPECT_FALSE(kest::event::is_set(ev));
  EXPECT_FALSE(kest::event::wait_for(ev, 0.02));
  value th = kest_alloc(3, 0);
  kest_local_roots roots(th);
  for (int i = 0; i < 3; ++i) kest_modify(&kest_field(th, i), kest::thread::create(closure_of(wait_event)));
  // All three must be waiting before the event is set; one that came after the clear would wait on
  // with nobody to wake it.
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < 3; ++i)
      if (!blocked_in(kest_field(th, i), "Event.wait")) return false;
    return true;
  }));
  kest::event::set(ev);
  kest::event::clear(ev);  // before any waiter runs again: they still return
  for (int i = 0; i < 3; ++i) kest::thread::join(kest_field(th, i));
  EXPECT_EQ(woke.load(), 3);
  EXPECT_FALSE(kest::event::is_set(ev));
  // The event stays set this time, so a wait with a timeout of 0 succeeds and a plain wait returns
  // at once.
  kest::event::set(ev);
  EXPECT_TRUE(kest::event::wait_for(ev, 0));
  kest::event::wait(ev);
  kest_remove_global_root(&ev);
}

// ---- barriers --------------------------------------------------------------------

value bar = kest_unit;
std::string party_outcome[2];
// Written only when a wait returns normally; a wait that raises leaves the value of an earlier
// round.
std::atomic<intptr_t> party_index[2];
std::atomic<int> lasts{0};

// env: the party's number
value wait_at_barrier(value env, value) {
  const intptr_t me = kest_int_of_value(env);
  // An empty outcome means the barrier let the party through. On a raise the index and `lasts` are
  // not updated.
  party_outcome[me] = raised_by([me] {
    kest::barrier::arrival a = kest::barrier::wait(bar);
    party_index[me] = a.index;
    lasts += a.last;
  });
  return kest_unit;
}

TEST_F(ThreadModule, BarrierReleasesARoundAndBreaksForAllOnATimeout) {
  kest_register_global_root(&bar);
  bar = kest::barrier::create(3);
  // Only two slots, as the main thread is the third party.
  value th = kest_alloc(2, 0);
  kest_local_roots roots(th);
  // Returns when the barrier itself counts n parties, so the main thread's next step is sure to
  // find them waiting. Each call overwrites the handles, so the threads of the round before must
  // be joined first.
  auto start_parties = [&](int n) {
    for (int i = 0; i < n; ++i)
      kest_modify(&kest_field(th, i), kest::thread::create(closure_of(wait_at_barrier, kest_value_of_int(i))));
    ASSERT_TRUE(eventually([&] { return kest::barrier::waiting(bar) == n; }));
  };

  // A full round: the main thread arrives last.
  start_parties(2);
  kest::barrier::arrival mine = kest::barrier::wait(bar);
  for (int i = 0; i < 2; ++i) kest::thread::join(kest_field(th, i));
  EXPECT_TRUE(mine.last);
  // Arrivals are numbered from 0, so the third has 2. The other two may arrive in either order,
  // which is why only the smaller and the larger of their numbers are compared.
  EXPECT_EQ(mine.index, 2);
  // `lasts` counts only the started threads, and the last party was the main thread.
  EXPECT_EQ(lasts.load(), 0);
  EXPECT_EQ(std::min(party_index[0].load(), party_index[1].load()), 0);
  EXPECT_EQ(std::max(party_index[0].load(), party_index[1].load()), 1);
  EXPECT_EQ(party_outcome[0] + party_outcome[1], "");

  // The main thread's time runs out in a round short of a party: the
  // other's wait breaks too.
  start_parties(1);
  // Two of three parties have arrived, so the round can't fill. The main thread gets an empty
  // result for its own timeout, while the other party gets the exception.
  EXPECT_FALSE(kest::barrier::wait_for(bar, 0.02).has_value());
  kest::thread::join(kest_field(th, 0));
  EXPECT_EQ(party_outcome[0], "Barrier.Broken(\"Barrier.wait: the barrier is broken\")");
  EXPECT_TRUE(kest::barrier::is_broken(bar));
  // The break lasts: a newcomer raises too, until the barrier is reset.
  EXPECT_EQ(raised_by([] { kest::barrier::wait(bar); }), "Barrier.Broken(\"Barrier.wait: the barrier is broken\")");

  // Reset makes it whole; abort breaks it for the parties waiting.
  kest::barrier::reset(bar);
  EXPECT_FALSE(kest::barrier::is_broken(bar));
  EXPECT_EQ(kest::barrier::waiting(bar), 0);
  // Two parties of three wait again, so only the abort can end their waits.
  start_parties(2);
  kest::barrier::abort(bar);
  for (int i = 0; i < 2; ++i) {
    kest::thread::join(kest_field(th, i));
    EXPECT_EQ(party_outcome[i], "Barrier.Broken(\"Barrier.wait: the barrier is broken\")");
  }
  kest_remove_global_root(&bar);
}

// ---- misuse --------------------------------------------------------------------

TEST_F(ThreadModule, KitMisuseRaisesNamingTheOperation) {
  // One object of each kind, so that an operation can be given a real kit object of the wrong kind
  // as well as a plain integer.
  value q = kest::queue::create(), s = kest_unit, e = kest_unit, b = kest_unit;
  kest_local_roots roots(q, s, e, b);
  s = kest::semaphore::create(0);
  e = kest::event::create();
  b = kest::barrier::create(2);
  // The lambdas capture by reference and so read the rooted variables at the time of the call.
  const struct {
    std::function<void()> misuse;
    std::string raised;
  } cases[] = {
      {[&] { kest::queue::push(s, kest_unit); }, "InvalidArgument(\"Queue.push\")"},
      {[&] { kest::queue::pop(kest_value_of_int(1)); }, "InvalidArgument(\"Queue.pop\")"},
      {[&] { kest::queue::size(e); }, "InvalidArgument(\"Queue.size\")"},
      {[&] { kest::semaphore::acquire(q); }, "InvalidArgument(\"Semaphore.acquire\")"},
      {[&] { kest::semaphore::release(b); }, "InvalidArgument(\"Semaphore.release\")"},
      {[&] { kest::event::wait(s); }, "InvalidArgument(\"Event.wait\")"},
      {[&] { kest::event::set(kest_unit); }, "InvalidArgument(\"Event.set\")"},
      {[&] { kest::barrier::wait(e); }, "InvalidArgument(\"Barrier.wait\")"},
      {[&] { kest::barrier::reset(q); }, "InvalidArgument(\"Barrier.reset\")"},
      {[&] { kest::queue::create(-1); },
       "InvalidArgument(\"Queue.create: the capacity must be 0 (unbounded) or more\")"},
      {[&] { kest::barrier::create(0); }, "InvalidArgument(\"Barrier.create: a barrier has 1 party or more\")"},
  };
  // Each call must raise exactly the text listed, with the operation's own name in it, and the
  // objects stay usable for the cases that follow.
  for (const auto& c : cases) EXPECT_EQ(raised_by(c.misuse), c.raised);
}

}  // namespace
