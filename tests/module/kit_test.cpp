// The synchronization kit: queues (FIFO, LIFO, by priority; task tracking,
// close, shutdown and clear), semaphores, events and barriers (with their
// actions), with their timed forms, their fork children, and misuse.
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

// ---- growth by pushers of two domains at once -----------------------------

// Pushers of two domains fill fresh unbounded queues of each kind, which
// grow meanwhile (a pusher that finds the room full makes a bigger block
// with the guard free, while another domain's pusher may grow the queue
// too): every value arrives once, and no step reads the room unguarded.
constexpr int growers_per_domain = 2, grown_values = 1000;
value growing_queue = kest_unit;

value push_growing(value env, value) {
  for (intptr_t i = 0; i < grown_values; ++i)
    kest::queue::push(growing_queue, kest_value_of_int(kest_int_of_value(env) * grown_values + i));
  return kest_unit;
}

// env: the domain's number; its pushers push values of their own range.
value push_growing_in_domain(value env, value) {
  value mine = kest_alloc(growers_per_domain, 0);
  kest_local_roots roots(mine);
  for (int i = 0; i < growers_per_domain; ++i)
    kest_modify(&kest_field(mine, i), kest::thread::create(closure_of(
                                          push_growing, kest_value_of_int(kest_int_of_value(env) * growers_per_domain + i))));
  for (int i = 0; i < growers_per_domain; ++i) kest::thread::join(kest_field(mine, i));
  return kest_unit;
}

TEST_F(ThreadModule, QueuesGrownByPushersOfTwoDomainsAtOnceKeepEveryValueOnce) {
  kest_register_global_root(&growing_queue);
  for (value (*make)(intptr_t) : {kest::queue::create, kest::queue::create_lifo, kest::queue::create_priority}) {
    for (int round = 0; round < 10; ++round) {
      growing_queue = make(0);
      value other = kest_domain_spawn(closure_of(push_growing_in_domain, kest_value_of_int(1)));
      kest_local_roots roots(other);
      push_growing_in_domain(kest_value_of_int(0), kest_unit);
      kest_domain_join(other);
      constexpr int total = 2 * growers_per_domain * grown_values;
      ASSERT_EQ(kest::queue::size(growing_queue), total);
      std::vector<int> seen(total, 0);
      for (int i = 0; i < total; ++i) {
        const intptr_t v = kest_int_of_value(kest::queue::pop(growing_queue));
        ASSERT_TRUE(v >= 0 && v < total);
        ++seen[v];
      }
      ASSERT_EQ(std::count(seen.begin(), seen.end(), 1), total) << "lost or duplicated values";
    }
  }
  kest_remove_global_root(&growing_queue);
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
  kest_local_roots roots(q);
  for (int i = 0; i < 40; ++i) kest::queue::push(q, kest_value_of_int(i));
  for (int i = 0; i < 40; ++i) ASSERT_EQ(kest::queue::pop(q), kest_value_of_int(i));
  // Of each kind, and each way values leave: popped (a priority queue
  // moves its last entry up as it pops), cleared, dropped by a shutdown.
  const struct {
    const char* name;
    value (*make)(intptr_t);
    intptr_t priorities;  // values get priorities 0 to this - 1, in turn
    int (*drop)(value q);  // takes values out; how many
  } cases[] = {
      {"FIFO, popped", kest::queue::create, 1, [](value q) { for (int i = 0; i < 10; ++i) kest::queue::pop(q); return 10; }},
      {"LIFO, popped", kest::queue::create_lifo, 1,
       [](value q) { for (int i = 0; i < 10; ++i) kest::queue::pop(q); return 10; }},
      {"by priority, popped", kest::queue::create_priority, 7,
       [](value q) { for (int i = 0; i < 10; ++i) kest::queue::pop(q); return 10; }},
      {"cleared", kest::queue::create_priority, 7, [](value q) { kest::queue::clear(q); return 40; }},
      {"shut down at once", kest::queue::create_lifo, 1, [](value q) { kest::queue::shutdown(q, true); return 40; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    finalized = 0;
    q = c.make(0);
    for (int i = 0; i < 40; ++i) kest::queue::push(q, kest_alloc_custom(&counted_ops, 8, 0, 1), (i * 3) % c.priorities);
    kest_collect();
    EXPECT_EQ(finalized.load(), 0) << "queued values were collected";
    const int dropped = c.drop(q);
    kest_collect();
    EXPECT_EQ(finalized.load(), dropped) << "values gone from the queue are not kept by it";
    q = kest_unit;
    kest_collect();
    EXPECT_EQ(finalized.load(), 40) << "an unreachable queue goes with what it holds";
  }
}

// ---- the three orders, against a model ---------------------------------------

// A fixed mix of pushes (with priorities) and pops on each kind of queue,
// bounded and not, checked against a plain model of the order: the ring
// wraps and grows, and the heap keeps FIFO among equal priorities.
TEST_F(ThreadModule, EachKindOfQueueTakesInItsOrderAsItWrapsAndGrows) {
  enum kind { fifo, lifo, priority };
  const struct {
    const char* name;
    kind k;
    intptr_t capacity;
  } cases[] = {{"FIFO", fifo, 0},         {"FIFO, bounded", fifo, 5},         {"LIFO", lifo, 0},
               {"LIFO, bounded", lifo, 5}, {"by priority", priority, 0}, {"by priority, bounded", priority, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    value q = c.k == fifo ? kest::queue::create(c.capacity)
              : c.k == lifo ? kest::queue::create_lifo(c.capacity)
                            : kest::queue::create_priority(c.capacity);
    kest_local_roots roots(q);
    EXPECT_EQ(kest::queue::capacity(q), c.capacity);
    std::vector<std::pair<intptr_t, intptr_t>> model;  // (priority, value), in arrival order
    uint32_t seed = 12345;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    intptr_t pushed = 0;
    for (int step = 0; step < 600; ++step) {
      if (next() % 5 < 3) {  // a push, more often than a pop: the queue fills and grows
        const intptr_t prio = c.k == priority ? (intptr_t)(next() % 7) - 3 : 0;
        const bool room = c.capacity == 0 || (intptr_t)model.size() < c.capacity;
        ASSERT_EQ(kest::queue::try_push(q, kest_value_of_int(pushed), prio), room) << "step " << step;
        if (room) model.emplace_back(prio, pushed);
        ++pushed;
      } else {
        std::optional<value> got = kest::queue::try_pop(q);
        ASSERT_EQ(got.has_value(), !model.empty()) << "step " << step;
        if (model.empty()) continue;
        auto taken = c.k == fifo ? model.begin() : c.k == lifo ? model.end() - 1 : model.begin();
        if (c.k == priority)  // the lowest priority, the earliest of those
          taken = std::min_element(model.begin(), model.end(),
                                   [](const auto& a, const auto& b) { return a.first < b.first; });
        ASSERT_EQ(kest_int_of_value(*got), taken->second) << "step " << step;
        model.erase(taken);
      }
      ASSERT_EQ(kest::queue::size(q), (intptr_t)model.size());
    }
  }
}

// ---- task tracking, shutdown and clear ----------------------------------------

value tracked = kest_unit;
std::string joiner_saw;

value join_tasks(value, value) {
  joiner_saw = raised_by([] { kest::queue::join(tracked); });
  return kest_unit;
}

TEST_F(ThreadModule, JoinWaitsUntilEveryValuePushedIsDoneAndDroppedOnesCountAsDone) {
  kest_register_global_root(&tracked);
  tracked = kest::queue::create();
  EXPECT_TRUE(kest::queue::join_for(tracked, 0)) << "nothing pushed, nothing to wait for";
  for (int i = 0; i < 3; ++i) kest::queue::push(tracked, kest_value_of_int(i));
  EXPECT_FALSE(kest::queue::join_for(tracked, 0.01)) << "three tasks, none done";
  for (int i = 0; i < 3; ++i) kest::queue::pop(tracked);
  kest::queue::task_done(tracked);
  kest::queue::task_done(tracked);
  EXPECT_FALSE(kest::queue::join_for(tracked, 0)) << "popped is not done";
  joiner_saw = "not run";
  value joiner = kest::thread::create(closure_of(join_tasks));
  kest_local_roots roots(joiner);
  ASSERT_TRUE(eventually([&] { return blocked_in(joiner, "Queue.join"); }));
  kest::queue::task_done(tracked);
  kest::thread::join(joiner);
  EXPECT_EQ(joiner_saw, "");
  EXPECT_EQ(raised_by([] { kest::queue::task_done(tracked); }),
            "Failure(\"Queue.task_done: called more times than values were pushed\")");

  // Values that never reach a consumer are done as they are dropped.
  for (int i = 0; i < 4; ++i) kest::queue::push(tracked, kest_value_of_int(i));
  kest::queue::clear(tracked);
  EXPECT_EQ(kest::queue::size(tracked), 0);
  EXPECT_TRUE(kest::queue::join_for(tracked, 0)) << "cleared values count as done";
  kest::queue::push(tracked, kest_value_of_int(1));
  kest::queue::push(tracked, kest_value_of_int(2));
  kest::queue::pop(tracked);  // one task stays open
  kest::queue::shutdown(tracked, true);
  EXPECT_FALSE(kest::queue::join_for(tracked, 0)) << "the popped value is not done yet";
  kest::queue::task_done(tracked);
  EXPECT_TRUE(kest::queue::join_for(tracked, 0));
  kest_remove_global_root(&tracked);
}

value shut_full = kest_unit, shut_empty = kest_unit;
std::string shut_outcome[3];

value shut_push(value, value) {
  shut_outcome[0] = raised_by([] { kest::queue::push(shut_full, kest_value_of_int(9)); });
  return kest_unit;
}
value shut_pop(value, value) {
  shut_outcome[1] = raised_by([] { kest::queue::pop(shut_empty); });
  return kest_unit;
}
value shut_join(value, value) {
  shut_outcome[2] = raised_by([] { kest::queue::join(shut_full); });
  return kest_unit;
}

// Shut down at once: the values go (counted done), every waiter raises at
// once, a pop finds nothing though values were there; without `immediate`,
// as close: pop drains first.
TEST_F(ThreadModule, ShutdownAtOnceDropsTheValuesAndEveryWaiterRaisesClosed) {
  kest_register_global_root(&shut_full);
  kest_register_global_root(&shut_empty);
  for (bool immediate : {true, false}) {
    SCOPED_TRACE(immediate ? "immediate" : "not immediate");
    shut_full = kest::queue::create(2);
    shut_empty = kest::queue::create();
    kest::queue::push(shut_full, kest_value_of_int(1));
    kest::queue::push(shut_full, kest_value_of_int(2));
    value th = kest_alloc(3, 0);
    kest_local_roots roots(th);
    kest_modify(&kest_field(th, 0), kest::thread::create(closure_of(shut_push)));
    kest_modify(&kest_field(th, 1), kest::thread::create(closure_of(shut_pop)));
    kest_modify(&kest_field(th, 2), kest::thread::create(closure_of(shut_join)));
    const char* const waits[] = {"Queue.push", "Queue.pop", "Queue.join"};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(eventually([&] { return blocked_in(kest_field(th, i), waits[i]); }));
    EXPECT_EQ(kest::queue::waiting(shut_full) + kest::queue::waiting(shut_empty), 2) << "a pusher and a popper";
    kest::queue::shutdown(shut_full, immediate);
    kest::queue::shutdown(shut_empty, immediate);
    kest::thread::join(kest_field(th, 0));
    kest::thread::join(kest_field(th, 1));
    EXPECT_EQ(shut_outcome[0], "Queue.Closed(\"Queue.push: the queue is closed\")");
    EXPECT_EQ(shut_outcome[1], "Queue.Closed(\"Queue.pop: the queue is closed and empty\")");
    EXPECT_TRUE(kest::queue::is_closed(shut_full));
    if (immediate) {
      kest::thread::join(kest_field(th, 2));
      EXPECT_EQ(shut_outcome[2], "") << "the dropped values are done";
      EXPECT_EQ(kest::queue::size(shut_full), 0);
    } else {
      EXPECT_EQ(kest::queue::pop(shut_full), kest_value_of_int(1)) << "a plain shutdown lets pop drain";
      EXPECT_EQ(kest::queue::pop(shut_full), kest_value_of_int(2));
      kest::queue::task_done(shut_full);
      kest::queue::task_done(shut_full);
      kest::thread::join(kest_field(th, 2));
    }
    EXPECT_EQ(raised_by([] { kest::queue::pop(shut_full); }),
              "Queue.Closed(\"Queue.pop: the queue is closed and empty\")");
  }
  kest_remove_global_root(&shut_full);
  kest_remove_global_root(&shut_empty);
}

value claimed_queue = kest_unit;
std::string claimer_saw;
intptr_t claimer_got = -1;

value pop_one(value, value) {
  claimer_saw = raised_by([] { claimer_got = kest_int_of_value(kest::queue::pop(claimed_queue)); });
  return kest_unit;
}

// A popper woken by a push may have set the value aside for itself before
// the pusher goes on: a shutdown at once voids that claim (it raises), a
// clear keeps it (it gets a value, never one cleared). Both orders of the
// race occur over the rounds; each must come out sound.
TEST_F(ThreadModule, AWokenPoppersClaimIsVoidedByAShutdownAndKeptByAClear) {
  kest_register_global_root(&claimed_queue);
  for (const bool shut : {true, false}) {
    SCOPED_TRACE(shut ? "shutdown at once" : "clear");
    for (int round = 0; round < 50; ++round) {
      claimed_queue = kest::queue::create();
      claimer_got = -1;
      claimer_saw = "not run";
      value th = kest::thread::create(closure_of(pop_one));
      kest_local_roots roots(th);
      ASSERT_TRUE(eventually([&] { return blocked_in(th, "Queue.pop"); }));
      kest::queue::push(claimed_queue, kest_value_of_int(1));
      kest::queue::push(claimed_queue, kest_value_of_int(2));
      if (shut) {
        kest::queue::shutdown(claimed_queue, true);
        kest::thread::join(th);
        ASSERT_EQ(claimer_saw, "Queue.Closed(\"Queue.pop: the queue is closed and empty\")") << "round " << round;
      } else {
        kest::queue::clear(claimed_queue);
        const intptr_t kept = kest::queue::size(claimed_queue);  // 1 if the popper had claimed, else 0
        ASSERT_LE(kept, 1);
        kest::queue::push(claimed_queue, kest_value_of_int(3));
        kest::thread::join(th);
        ASSERT_EQ(claimer_saw, "") << "round " << round;
        ASSERT_EQ(claimer_got, kept == 1 ? 1 : 3) << "round " << round;
        ASSERT_EQ(kest::queue::size(claimed_queue), kept);
      }
    }
  }
  kest_remove_global_root(&claimed_queue);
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

// ---- a barrier's action ---------------------------------------------------------

value acting = kest_unit;
intptr_t actions_run = 0;  // by the action, in the runtime
std::atomic<int> released_early{0};  // parties released before their round's action had run
std::string acting_outcome[2];

value count_action(value, value) {
  actions_run++;
  return kest_unit;
}
value raise_in_action(value, value) {
  actions_run++;
  kest_raise(kest_exception_new("ActionFailed", kest_value_of_int(actions_run)));
}
value abort_in_action(value, value) {
  actions_run++;
  kest::barrier::abort(acting);
  return kest_unit;
}
value wait_in_action(value, value) {
  actions_run++;
  kest::barrier::wait(acting);  // its round waits for it: raises instead
  return kest_unit;
}

constexpr int acting_rounds = 30;

// env: the party's number. Each round it checks the round's action ran.
value act_rounds(value env, value) {
  acting_outcome[kest_int_of_value(env)] = raised_by([] {
    for (int r = 1; r <= acting_rounds; ++r) {
      kest::barrier::wait(acting);
      if (actions_run < r) ++released_early;
    }
  });
  return kest_unit;
}

TEST_F(ThreadModule, ABarriersActionRunsOnceARoundBeforeAnyPartyIsReleased) {
  kest_register_global_root(&acting);
  const struct {
    const char* name;
    kest_code action;
    int rounds_run;           // rounds a party completes
    const char* party_raises;  // what every party of the last round raises ("" for none)
    bool broken_after;
  } cases[] = {
      {"returning", count_action, acting_rounds, "", false},
      {"raising", raise_in_action, 1, "ActionFailed(1)", true},
      {"aborting its own barrier", abort_in_action, 1,
       "Barrier.Broken(\"Barrier.wait: the barrier is broken\")", true},
      {"waiting at its own barrier", wait_in_action, 1,
       "Failure(\"Barrier.wait: called by the barrier's own action (its round ends only once the action returns)\")",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    acting = kest::barrier::create(3, closure_of(c.action));
    actions_run = 0;
    released_early = 0;
    value th = kest_alloc(2, 0);
    kest_local_roots roots(th);
    for (int i = 0; i < 2; ++i)
      kest_modify(&kest_field(th, i), kest::thread::create(closure_of(act_rounds, kest_value_of_int(i))));
    std::string mine = raised_by([] {
      for (int r = 1; r <= acting_rounds; ++r) {
        kest::barrier::wait(acting);
        if (actions_run < r) ++released_early;
      }
    });
    for (int i = 0; i < 2; ++i) kest::thread::join(kest_field(th, i));
    EXPECT_EQ(actions_run, c.rounds_run) << "once a round";
    EXPECT_EQ(released_early.load(), 0);
    EXPECT_EQ(mine, c.party_raises);
    EXPECT_EQ(acting_outcome[0], c.party_raises);
    EXPECT_EQ(acting_outcome[1], c.party_raises);
    EXPECT_EQ(kest::barrier::is_broken(acting), c.broken_after);
  }
  // Every party of a raising round raises the one exception value.
  static value seen[3];
  for (value& v : seen) kest_register_global_root(&v);
  acting = kest::barrier::create(2, closure_of(raise_in_action));
  value other = kest::thread::spawn([] {
    value r = kest_protect([](void*) -> value { kest::barrier::wait(acting); return kest_unit; }, nullptr);
    kest_modify_generational_global_root(&seen[0], kest_exception_of_result(r));
  });
  kest_local_roots other_root(other);
  value r = kest_protect([](void*) -> value { kest::barrier::wait(acting); return kest_unit; }, nullptr);
  seen[1] = kest_exception_of_result(r);
  kest::thread::join(other);
  EXPECT_EQ(seen[0], seen[1]) << "the same exception reaches every party";
  for (value& v : seen) kest_remove_global_root(&v);
  kest_remove_global_root(&acting);
}

// A break that comes from another domain as the last party arrives, before
// its action begins, ends that party's round too: its wait raises, it never
// ends a round it does not close (a later one, or none). The action notes
// whether it found the barrier broken already; the break lands at every
// point of the closer's way over the many rounds.
value breaker_barrier = kest_unit;
std::atomic<bool> stop_breaking{false};
bool action_found_broken = false;  // written by the action, in the closer's runtime

value note_broken_action(value, value) {
  action_found_broken = kest::barrier::is_broken(breaker_barrier);
  return kest_unit;
}
value break_until_told(value, value) {
  while (!stop_breaking.load()) {
    kest::barrier::abort(breaker_barrier);
    kest::thread::yield();
  }
  return kest_unit;
}

TEST_F(ThreadModule, ABreakAsTheLastPartyArrivesEndsItsRoundBeforeTheActionRuns) {
  kest_register_global_root(&breaker_barrier);
  breaker_barrier = kest::barrier::create(1, closure_of(note_broken_action));
  stop_breaking = false;
  value breaker = kest_domain_spawn(closure_of(break_until_told));
  kest_local_roots roots(breaker);
  int returned = 0, broken = 0, released_broken = 0;
  for (int round = 0; round < 20000 && released_broken == 0; ++round) {
    kest::barrier::reset(breaker_barrier);
    action_found_broken = false;
    if (raised_by([] { kest::barrier::wait(breaker_barrier); }).empty()) {
      ++returned;
      if (action_found_broken) ++released_broken;
    } else {
      ++broken;
    }
  }
  stop_breaking = true;
  kest_domain_join(breaker);
  EXPECT_EQ(released_broken, 0) << "a closer returned from a round broken before its action ran (" << returned
                                << " returned, " << broken << " broke)";
  kest_remove_global_root(&breaker_barrier);
}

// The action lives as long as its barrier, and no longer.
TEST_F(ThreadModule, ABarrierKeepsItsActionAliveAndOnlyIt) {
  finalized = 0;
  value env = kest_alloc_custom(&counted_ops, 8, 0, 1);
  value b = kest_unit;
  kest_local_roots roots(env, b);
  b = kest::barrier::create(1, closure_of(count_action, env));
  env = kest_unit;
  kest_collect();
  EXPECT_EQ(finalized.load(), 0) << "the action was collected under its barrier";
  actions_run = 0;
  EXPECT_TRUE(kest::barrier::wait(b).last);
  EXPECT_EQ(actions_run, 1);
  b = kest_unit;
  kest_collect();
  EXPECT_EQ(finalized.load(), 1) << "an unreachable barrier goes with its action";
}

// ---- every kit object a parent thread waited on, in the fork child --------------

value forked[6];
constexpr int forked_count = 6;

struct forked_case {
  const char* name;
  const char* blocked_in;
  std::function<value()> make;
  std::function<void()> wait;           // a parent thread waits on forked[i]
  std::function<bool()> child_uses_it;  // in the child: the object works, its waiter forgotten
  std::function<void()> release;        // in the parent: the waiter goes on
};

value wait_forked(value env, value) {
  auto* c = reinterpret_cast<const forked_case*>(kest_int_of_value(env));
  c->wait();
  return kest_unit;
}

// Each object's guard and condition variables are re-made in the child and
// what the vanished waiter left is forgotten; the child's collector then
// finalizes them all (destroying a condition variable that still counted a
// waiter of the parent would wait for ever).
TEST_F(ThreadModule, ForkChildUsesAndDropsEveryKitObjectAParentThreadWaitedOn) {
  static int slot;
  const forked_case cases[forked_count] = {
      {"semaphore", "Semaphore.acquire", [] { return kest::semaphore::create(0); },
       [] { kest::semaphore::acquire(forked[slot]); },
       [] {
         value s = forked[0];
         if (kest::semaphore::acquire_for(s, 0.01)) return false;  // nobody released
         kest::semaphore::release(s);
         return kest::semaphore::try_acquire(s);
       },
       [] { kest::semaphore::release(forked[0]); }},
      {"queue, a popper", "Queue.pop", [] { return kest::queue::create_priority(); },
       [] { kest::queue::pop(forked[slot]); },
       [] {
         value q = forked[1];
         if (kest::queue::waiting(q) != 0) return false;
         kest::queue::push(q, kest_value_of_int(4));
         return kest::queue::pop(q) == kest_value_of_int(4);
       },
       [] { kest::queue::push(forked[1], kest_unit); }},
      {"queue, a pusher", "Queue.push",
       [] {
         value q = kest::queue::create(1);
         kest_local_roots roots(q);
         kest::queue::push(q, kest_value_of_int(1));
         return q;
       },
       [] { kest::queue::push(forked[slot], kest_value_of_int(2)); },
       [] {
         value q = forked[2];
         return kest::queue::pop(q) == kest_value_of_int(1) && kest::queue::try_push(q, kest_value_of_int(5)) &&
                !kest::queue::try_push(q, kest_value_of_int(6));
       },
       [] { kest::queue::pop(forked[2]); }},
      {"queue, a joiner", "Queue.join",
       [] {
         value q = kest::queue::create_lifo();
         kest_local_roots roots(q);
         kest::queue::push(q, kest_unit);
         return q;
       },
       [] { kest::queue::join(forked[slot]); },
       [] {
         value q = forked[3];
         kest::queue::pop(q);
         kest::queue::task_done(q);
         return kest::queue::join_for(q, 0);
       },
       [] {
         kest::queue::pop(forked[3]);
         kest::queue::task_done(forked[3]);
       }},
      {"event", "Event.wait", [] { return kest::event::create(); }, [] { kest::event::wait(forked[slot]); },
       [] {
         value e = forked[4];
         if (kest::event::wait_for(e, 0.01)) return false;
         kest::event::set(e);
         return kest::event::wait_for(e, 0);
       },
       [] { kest::event::set(forked[4]); }},
      {"barrier with an action", "Barrier.wait", [] { return kest::barrier::create(2, closure_of(count_action)); },
       [] { kest::barrier::wait(forked[slot]); },
       [] {
         value b = forked[5];
         if (kest::barrier::waiting(b) != 0) return false;  // the parent's party is forgotten
         actions_run = 0;
         return !kest::barrier::wait_for(b, 0).has_value() && kest::barrier::is_broken(b) && actions_run == 0;
       },
       [] { kest::barrier::wait(forked[5]); }},
  };
  for (value& v : forked) kest_register_global_root(&v);
  value waiters = kest_alloc(forked_count, 0);
  kest_local_roots roots(waiters);
  for (int i = 0; i < forked_count; ++i) {
    forked[i] = cases[i].make();
    slot = i;
    kest_modify(&kest_field(waiters, i),
                kest::thread::create(closure_of(wait_forked, kest_value_of_int(reinterpret_cast<intptr_t>(&cases[i])))));
    ASSERT_TRUE(eventually([&] { return blocked_in(kest_field(waiters, i), cases[i].blocked_in); })) << cases[i].name;
  }

  pid_t pid = kest_fork();
  if (pid == 0) {
    waiters = kest_unit;
    int failed = 0;
    for (int i = 0; i < forked_count; ++i)
      if (!cases[i].child_uses_it()) failed |= 1 << i;
    const uint64_t finalized_before = kest_gc_stats().customs_finalized;
    for (value& v : forked) v = kest_unit;
    kest_collect();
    if (kest_gc_stats().customs_finalized < finalized_before + forked_count) failed |= 1 << forked_count;
    _exit(failed);
  }
  ASSERT_GT(pid, 0);
  int status = wait_for_child(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed in the child (bits, by case; the last: nothing finalized)";

  for (int i = 0; i < forked_count; ++i) {
    cases[i].release();
    kest::thread::join(kest_field(waiters, i));
  }
  for (value& v : forked) kest_remove_global_root(&v);
}

// ---- misuse --------------------------------------------------------------------

TEST_F(ThreadModule, KitMisuseRaisesNamingTheOperation) {
  value q = kest::queue::create(), s = kest_unit, e = kest_unit, b = kest_unit;
  kest_local_roots roots(q, s, e, b);
  s = kest::semaphore::create(0);
  e = kest::event::create();
  b = kest::barrier::create(2);
  const struct {
    std::function<void()> misuse;
    std::string raised;
  } cases[] = {
      {[&] { kest::queue::push(s, kest_unit); }, "InvalidArgument(\"Queue.push: not a queue\")"},
      {[&] { kest::queue::pop(kest_value_of_int(1)); }, "InvalidArgument(\"Queue.pop: not a queue\")"},
      {[&] { kest::queue::size(e); }, "InvalidArgument(\"Queue.size: not a queue\")"},
      {[&] { kest::semaphore::acquire(q); }, "InvalidArgument(\"Semaphore.acquire: not a semaphore\")"},
      {[&] { kest::semaphore::release(b); }, "InvalidArgument(\"Semaphore.release: not a semaphore\")"},
      {[&] { kest::event::wait(s); }, "InvalidArgument(\"Event.wait: not an event\")"},
      {[&] { kest::event::set(kest_unit); }, "InvalidArgument(\"Event.set: not an event\")"},
      {[&] { kest::barrier::wait(e); }, "InvalidArgument(\"Barrier.wait: not a barrier\")"},
      {[&] { kest::barrier::reset(q); }, "InvalidArgument(\"Barrier.reset: not a barrier\")"},
      {[&] { kest::queue::create(-1); },
       "InvalidArgument(\"Queue.create: the capacity must be 0 (unbounded) or more\")"},
      {[&] { kest::barrier::create(0); }, "InvalidArgument(\"Barrier.create: a barrier has 1 party or more\")"},
      {[&] { kest::barrier::create(2, kest_value_of_int(1)); },
       "InvalidArgument(\"Barrier.create: the action must be a closure, or unit for none\")"},
      {[&] { kest::queue::task_done(b); }, "InvalidArgument(\"Queue.task_done: not a queue\")"},
      {[&] { kest::barrier::wait(q); }, "InvalidArgument(\"Barrier.wait: not a barrier\")"},
      {[&] { kest::queue::push(q, kest_unit, 1); },
       "InvalidArgument(\"Queue.push: only a priority queue takes a priority\")"},
      {[&] { kest::queue::try_push(kest::queue::create_priority(), kest_unit, (intptr_t)1 << 62); },
       "InvalidArgument(\"Queue.try_push: the priority must lie between -2^62 and 2^62 - 1\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(raised_by(c.misuse), c.raised);
}

}  // namespace
