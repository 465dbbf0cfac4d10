// The synchronization kit in the mix: queues, semaphores and barriers shared
// by a worker and helpers it makes, each round checked for lost, duplicated
// or reordered values and for broken counts.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kest/sync.h"
#include "kest/thread.h"
#include "parts.h"

namespace stress {

namespace {

constexpr int MAX_HELPERS = 3;

// Kit objects made: each is a custom block whose finalizer runs once it is
// dropped (the run's end check counts them).
std::atomic<uint64_t> g_kit_blocks{0};

// What one round's threads share, outside the heap; the helpers get it as a
// word and the round outlives them (it joins them before it ends).
struct round_state {
  std::mutex lock;
  std::vector<std::pair<intptr_t, intptr_t>> popped;  // (pusher, sequence), guarded by lock
  std::atomic<int> closed_endings{0};
  std::atomic<int> holders{0};
  std::atomic<int> over_count{0};
  intptr_t permits = 0;
  intptr_t parties = 0;
  int rounds = 0;
  std::vector<std::vector<intptr_t>> indices;  // per barrier round, guarded by lock
  std::atomic<int> lasts{0};
  std::atomic<int> broken{0};
};

round_state& state_of(uintptr_t arg) { return *reinterpret_cast<round_state*>(arg); }

// ---- queues -------------------------------------------------------------------

// A helper that pops until the queue is closed and empty.
void consume(value q, uintptr_t arg) {
  round_state& s = state_of(arg);
  value r = kest_protect(
      [](void* data) -> value {
        auto& [q, s] = *static_cast<std::pair<value, round_state*>*>(data);
        kest_local_roots roots(q);
        for (;;) {
          value item = kest::queue::pop(q);
          // A block {pusher, sequence}: read before anything else allocates.
          std::lock_guard<std::mutex> g(s->lock);
          s->popped.emplace_back(kest_int_of_value(kest_field(item, 0)), kest_int_of_value(kest_field(item, 1)));
        }
      },
      std::make_unique<std::pair<value, round_state*>>(q, &s).get());
  if (kest_is_exception_result(r) && kest_exception_is(kest_exception_of_result(r), kest::queue::closed_exception))
    ++s.closed_endings;
  else
    violation("a queue consumer ended otherwise than on Queue.Closed");
}

void queue_round(rng& r) {
  auto s = std::make_unique<round_state>();
  const uintptr_t arg = reinterpret_cast<uintptr_t>(s.get());
  value q = kest::queue::create((intptr_t)r.below(5)), helpers = kest_unit, item = kest_unit;
  ++g_kit_blocks;
  kest_local_roots roots(q, helpers, item);
  const int consumers = 1 + (int)r.below(MAX_HELPERS);
  helpers = kest_alloc(consumers, 0);
  int started = 0;
  for (int i = 0; i < consumers; i++) {
    value th = start_helper(q, consume, arg);
    if (th == kest_unit) break;
    kest_modify(&kest_field(helpers, started++), th);
  }
  const intptr_t me = (intptr_t)next_stream(), n = 20 + (intptr_t)r.below(200);
  intptr_t pushed = 0;
  if (started == 0) {
    // No helper: push and pop alone, by the timed and polling forms.
    for (; pushed < n; pushed++) {
      item = kest_alloc_2(0, kest_value_of_int(me), kest_value_of_int(pushed));
      if (!kest::queue::try_push(q, item)) break;
    }
    for (std::optional<value> v; (v = kest::queue::pop_for(q, 0.001));)
      s->popped.emplace_back(kest_int_of_value(kest_field(*v, 0)), kest_int_of_value(kest_field(*v, 1)));
  } else {
    for (; pushed < n; pushed++) {
      item = kest_alloc_2(0, kest_value_of_int(me), kest_value_of_int(pushed));
      if (r.chance(20)) {
        while (!kest::queue::push_for(q, item, 0.0005)) kest_poll();
      } else {
        kest::queue::push(q, item);
      }
      if (r.chance(5)) kest::thread::yield();
    }
  }
  kest::queue::close(q);
  for (int i = 0; i < started; i++) kest::thread::join(kest_field(helpers, i));
  if (s->closed_endings.load() != started)
    violation("%d of %d queue consumers ended on Queue.Closed", s->closed_endings.load(), started);
  // Exactly once, and in the order pushed: values leave the queue oldest
  // first, and each consumer appends as it pops, holding the runtime.
  std::vector<bool> seen(pushed, false);
  intptr_t last = -1;
  bool ordered = true;
  for (auto [who, seq] : s->popped) {
    if (who != me || seq < 0 || seq >= pushed || seen[seq]) {
      violation("a queue value popped twice or never pushed (%ld of %ld)", (long)seq, (long)pushed);
      return;
    }
    seen[seq] = true;
    ordered &= seq > last;
    last = seq;
  }
  if (!ordered) violation("queue values left out of the order they were pushed in");
  if ((intptr_t)s->popped.size() != pushed)
    violation("%zu of %ld queue values popped", s->popped.size(), (long)pushed);
  count(OP_QUEUE, (uint64_t)pushed);
}

// ---- semaphores -----------------------------------------------------------------

void hold_and_release(value sem, uintptr_t arg) {
  round_state& s = state_of(arg);
  for (int i = 0; i < s.rounds; i++) {
    if (i % 3 == 2) {
      while (!kest::semaphore::acquire_for(sem, 0.0005)) kest_poll();
    } else {
      kest::semaphore::acquire(sem);
    }
    if (s.holders.fetch_add(1) + 1 > s.permits) ++s.over_count;
    kest::thread::yield();  // hold it across a switch
    s.holders.fetch_sub(1);
    kest::semaphore::release(sem);
    count(OP_SEMAPHORE);
  }
}

void semaphore_round(rng& r) {
  auto s = std::make_unique<round_state>();
  s->permits = 1 + (intptr_t)r.below(2);
  s->rounds = 5 + (int)r.below(20);
  value sem = kest::semaphore::create(s->permits, s->permits), helpers = kest_unit;
  ++g_kit_blocks;
  kest_local_roots roots(sem, helpers);
  helpers = kest_alloc(MAX_HELPERS, 0);
  int started = 0;
  for (int i = 0; i < MAX_HELPERS; i++) {
    value th = start_helper(sem, hold_and_release, reinterpret_cast<uintptr_t>(s.get()));
    if (th == kest_unit) break;
    kest_modify(&kest_field(helpers, started++), th);
  }
  hold_and_release(sem, reinterpret_cast<uintptr_t>(s.get()));
  for (int i = 0; i < started; i++) kest::thread::join(kest_field(helpers, i));
  if (s->over_count.load() != 0) violation("a semaphore of %ld had more holders", (long)s->permits);
  if (kest::semaphore::count(sem) != s->permits)
    violation("a semaphore of %ld ended at %ld", (long)s->permits, (long)kest::semaphore::count(sem));
}

// ---- barriers ---------------------------------------------------------------------

// Each party passes the round's rounds, or stops at the first break.
void pass_rounds(value bar, uintptr_t arg) {
  round_state& s = state_of(arg);
  std::pair<value, round_state*> args{bar, &s};
  kest_local_roots roots(args.first);
  value r = kest_protect(
      [](void* data) -> value {
        auto& [bar, s] = *static_cast<std::pair<value, round_state*>*>(data);
        for (int i = 0; i < s->rounds; i++) {
          kest::barrier::arrival a = kest::barrier::wait(bar);
          {
            std::lock_guard<std::mutex> g(s->lock);
            s->indices[i].push_back(a.index);
          }
          s->lasts += a.last;
          count(OP_BARRIER);
        }
        return kest_unit;
      },
      &args);
  if (!kest_is_exception_result(r)) return;
  if (kest_exception_is(kest_exception_of_result(r), kest::barrier::broken_exception)) ++s.broken;
  else violation("a barrier party raised something other than Barrier.Broken");
}

void barrier_round(rng& r) {
  auto s = std::make_unique<round_state>();
  const uintptr_t arg = reinterpret_cast<uintptr_t>(s.get());
  value helpers = kest_unit, bar = kest_unit;
  kest_local_roots roots(helpers, bar);
  helpers = kest_alloc(MAX_HELPERS, 0);
  s->rounds = 2 + (int)r.below(8);
  s->indices.resize(s->rounds);
  const int wanted = 1 + (int)r.below(MAX_HELPERS);
  bar = kest::barrier::create(wanted + 1);  // the helpers and this thread
  ++g_kit_blocks;
  int started = 0;
  for (int i = 0; i < wanted; i++) {
    value th = start_helper(bar, pass_rounds, arg);
    if (th == kest_unit) break;
    kest_modify(&kest_field(helpers, started++), th);
  }
  // A party that could not be made never comes: the barrier is broken for
  // those that were, as a party that gives up breaks it.
  const bool short_of_parties = started < wanted;
  if (short_of_parties) kest::barrier::abort(bar);
  pass_rounds(bar, arg);
  for (int i = 0; i < started; i++) kest::thread::join(kest_field(helpers, i));
  if (short_of_parties) {
    if (s->broken.load() != started + 1 || s->lasts.load() != 0)
      violation("an aborted barrier let a party through (%d of %d broken)", s->broken.load(), started + 1);
    return;
  }
  if (s->broken.load() != 0) {
    violation("a whole barrier broke");
    return;
  }
  for (auto& round : s->indices) {
    std::sort(round.begin(), round.end());
    bool whole = round.size() == (size_t)started + 1;
    for (int i = 0; whole && i <= started; i++) whole = round[i] == i;
    if (!whole) {
      violation("a barrier round's indices are not 0..%d", started);
      return;
    }
  }
  if (s->lasts.load() != s->rounds) violation("%d barrier rounds had %d last parties", s->rounds, s->lasts.load());
}

}  // namespace

uint64_t kit_blocks_made() { return g_kit_blocks.load(); }

void kit_round(rng& r) {
  switch (r.below(3)) {
    case 0:
      queue_round(r);
      break;
    case 1:
      semaphore_round(r);
      break;
    case 2:
      barrier_round(r);
      break;
  }
}

}  // namespace stress
