// Producers and consumers through a bounded queue: who waits on the full
// queue and who on the empty one, seen through the threads' status, and a
// check that every value arrived exactly once, in order per producer.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "demo.h"
#include "kest/sync.h"
#include "kest/thread.h"

namespace {

constexpr int producers = 3, consumers = 2, per_producer = 40, capacity = 4;
constexpr int columns = 60;
value q = kest_unit;
// Appended by a consumer right after its pop, holding the runtime without a
// safepoint in between: the record's order is the order values left the queue.
std::vector<std::pair<int, int>> arrivals;  // (producer, sequence)
int popped = 0;
int ended_on_close = 0;  // consumers whose pop raised Queue.Closed

// A unit of work done outside the runtime, as a real producer or consumer
// does its I/O: the runtime stays free meanwhile.
void work_for_ms(int ms) {
  kest_blocking_section outside;
  usleep((useconds_t)ms * 1000);
}

// env: the producer's number. Fast first (the queue fills up and it waits
// on the full queue), slow in its second half (the consumers wait on empty).
value produce(value env, value) {
  for (int i = 0; i < per_producer; ++i) {
    if (i >= per_producer / 2) work_for_ms(6);
    kest::queue::push(q, kest_alloc_2(0, env, kest_value_of_int(i)));
  }
  return kest_unit;
}

value consume_until_closed(void*) {
  for (;;) {
    value item = kest::queue::pop(q);
    arrivals.emplace_back((int)kest_int_of_value(kest_field(item, 0)), (int)kest_int_of_value(kest_field(item, 1)));
    // Slow while the producers are fast.
    if (++popped < producers * per_producer / 2) work_for_ms(4);
  }
}

value consume(value, value) {
  value r = kest_protect(consume_until_closed, nullptr);
  ended_on_close += kest_is_exception_result(r) &&
                    kest_exception_is(kest_exception_of_result(r), kest::queue::closed_exception);
  return kest_unit;
}

// What a sample of a thread's status shows.
char symbol_of(value th) {
  kest::thread::thread_status s = kest::thread::status(th);
  if (s.state == kest::thread::run_state::blocked && s.blocked_in != nullptr) {
    if (std::string(s.blocked_in) == "Queue.push") return 'F';
    if (std::string(s.blocked_in) == "Queue.pop") return 'E';
  }
  if (s.state == kest::thread::run_state::ended || s.state == kest::thread::run_state::ended_by_exception)
    return ' ';
  return '#';
}

}  // namespace

demo_result show_producers_and_consumers() {
  heading("Producers and consumers through a bounded queue",
          "Three producers and two consumers share a queue of 4. At first the\n"
          "   consumers are slow and the producers wait on the full queue (F); then\n"
          "   the producers are slow and the consumers wait on the empty one (E).\n"
          "   \u2588 works, read from each thread's status; the queue is closed at the end.");
  kest_register_global_root(&q);
  q = kest::queue::create(capacity);
  value threads = kest_alloc(producers + consumers, 0);
  kest_local_roots roots(threads);
  const uint64_t start = now_ns();
  for (int i = 0; i < producers; ++i)
    kest_modify(&kest_field(threads, i), kest::thread::create(kest_alloc_closure(produce, kest_value_of_int(i))));
  for (int i = 0; i < consumers; ++i)
    kest_modify(&kest_field(threads, producers + i), kest::thread::create(kest_alloc_closure(consume, kest_unit)));

  // Sample every thread's status until the producers are done, then close.
  std::vector<std::vector<std::pair<uint64_t, char>>> samples(producers + consumers);
  bool closed = false;
  for (;;) {
    bool producing = false, consuming = false;
    const uint64_t t = now_ns();
    for (int i = 0; i < producers + consumers; ++i) {
      value th = kest_field(threads, i);
      samples[i].emplace_back(t, symbol_of(th));
      (i < producers ? producing : consuming) |= kest::thread::alive(th);
    }
    if (!producing && !closed) {
      kest::queue::close(q);
      closed = true;
    }
    if (!producing && !consuming) break;
    kest_blocking_section outside;
    usleep(500);
  }
  const uint64_t end = now_ns();
  for (int i = 0; i < producers + consumers; ++i) kest::thread::join(kest_field(threads, i));

  // A column shows what its samples showed most.
  const uint64_t width = (end - start) / columns;
  int waits_full = 0, waits_empty = 0;
  for (int i = 0; i < producers + consumers; ++i) {
    std::string line;
    char best = ' ';  // a column with no sample (the sampler waited) shows the one before
    for (int c = 0; c < columns; ++c) {
      int n[128] = {};
      for (auto [t, s] : samples[i])
        if (t >= start + width * c && t < start + width * (c + 1)) ++n[(int)s];
      if (n[(int)'#'] + n[(int)'F'] + n[(int)'E'] + n[(int)' '] != 0) best = ' ';
      for (char s : {'#', 'F', 'E'})
        if (n[(int)s] > n[(int)best]) best = s;
      waits_full += best == 'F';
      waits_empty += best == 'E';
      line += best == '#' ? "\u2588" : best == ' ' ? "\u00b7" : std::string(1, best);
    }
    say("   %s %d  %s\n", i < producers ? "producer" : "consumer", i < producers ? i + 1 : i - producers + 1,
        line.c_str());
  }
  say("   %*s  one column is %.0f ms; \u00b7 the thread has ended\n", 11, "", width / 1e6);

  // Exactly once, in order per producer.
  std::vector<int> next(producers, 0);
  bool in_order = true;
  for (auto [p, seq] : arrivals) {
    in_order &= p >= 0 && p < producers && seq == next[p];
    if (p >= 0 && p < producers) next[p] = seq + 1;
  }
  const bool all_arrived = (int)arrivals.size() == producers * per_producer &&
                           std::all_of(next.begin(), next.end(), [](int n) { return n == per_producer; });
  kest_remove_global_root(&q);

  char figure[200];
  snprintf(figure, sizeof figure, "%zu of %d values arrived once each, %s per producer", arrivals.size(),
           producers * per_producer, in_order ? "in order" : "OUT OF ORDER");
  say("\n   %s;\n   %d of %d consumers ended on Queue.Closed\n", figure, ended_on_close, consumers);
  return {"queues", figure,
          in_order && all_arrived && ended_on_close == consumers && waits_full > 0 && waits_empty > 0};
}
