// Language workers: threads that draw a random mix of thread operations from
// their own stream, make and join children of their own, and check what they
// see.
#include <pthread.h>
#include <sched.h>

#include <memory>

#include "kest/thread.h"
#include "parts.h"

namespace stress {

namespace {

constexpr int MAX_DEPTH = 3;
constexpr int MAX_LIVE = 40;  // threads alive at once, across domains

std::atomic<int> g_live{0};

struct worker_plan {
  int task;
  int depth;
  uint64_t stream;
};

void cons_push(value* list, value v) {
  value cell = kest_unit;
  kest_local_roots roots(cell);
  cell = kest_alloc_2(0, v, *list);  // v is rooted by the caller
  *list = cell;
}

// A list of n cells built and summed: allocation pressure that also checks
// that nothing built in it was collected or overwritten.
void alloc_burst(rng& r) {
  intptr_t n = 50 + (intptr_t)r.below(400);
  value list = kest_unit;
  kest_local_roots roots(list);
  language_section inside;  // allocation collects but never switches threads
  for (intptr_t i = 1; i <= n; i++) list = kest_alloc_2(0, kest_value_of_int(i), list);
  intptr_t sum = 0;
  for (value l = list; l != kest_unit; l = kest_field(l, 1)) sum += kest_int_of_value(kest_field(l, 0));
  if (sum != n * (n + 1) / 2) violation("a list of %ld cells sums to %ld", (long)n, (long)sum);
  count(OP_ALLOC);
}

// Two threads hand a turn back and forth through the shared condition, under
// the counter's mutex (so the condition is shared with unrelated pairs:
// every hand-over broadcasts, and each side waits for its own turn).
struct turn_state {
  int turn = 0;  // guarded by the counter mutex
};
void take_turns(const std::shared_ptr<turn_state>& s, int me, int rounds) {
  value m = counter_mutex(), c = counter_condition();
  for (int i = 0; i < rounds; i++) {
    kest::mutex::lock(m);
    while (s->turn != me) kest::condition::wait(c, m);
    s->turn = 1 - me;
    kest::condition::broadcast(c);
    kest::mutex::unlock(m);
    count(OP_CONDITION);
  }
}

void condition_pingpong(rng& r) {
  int task = new_task();
  if (task < 0) return;
  auto s = std::make_shared<turn_state>();
  int rounds = 2 + (int)r.below(6);
  g_live.fetch_add(1, std::memory_order_relaxed);
  value partner = kest::thread::spawn([s, rounds, task] {
    mark_driver_thread();
    thread_ends_early();
    task_ran(task);
    record_thread_number(kest::thread::id(kest::thread::self()));
    take_turns(s, 1, rounds);
    g_live.fetch_sub(1, std::memory_order_relaxed);
  });
  kest_local_roots roots(partner);
  count(OP_SPAWN);
  take_turns(s, 0, rounds);
  kest::thread::join(partner);
  count(OP_JOIN);
}

// A thread cancelled in a blocking section: the unwind takes the runtime back
// on its way out and the library still runs the exit sequence, so its
// joiner wakes.
struct victim_state {
  std::atomic<bool> outside{false};
  pthread_t id{};  // written before `outside` is set (release), read after (acquire)
};
void cancel_in_blocking_section() {
  int task = new_task();
  if (task < 0) return;
  auto s = std::make_shared<victim_state>();
  g_live.fetch_add(1, std::memory_order_relaxed);
  count(OP_SPAWN);
  value victim = kest::thread::spawn([s, task] {
    mark_driver_thread();
    thread_ends_early();
    struct counted_out {
      ~counted_out() { g_live.fetch_sub(1, std::memory_order_relaxed); }
    } out;
    task_ran(task);
    record_thread_number(kest::thread::id(kest::thread::self()));
    s->id = pthread_self();
    kest_blocking_section section;
    s->outside.store(true, std::memory_order_release);
    // An explicit cancellation point: ThreadSanitizer loses its lock tracking
    // for a thread cancelled inside a call it intercepts (a sleep).
    for (;;) {
      pthread_testcancel();
      sched_yield();
    }
  });
  kest_local_roots roots(victim);
  if (!wait_inside([&] { return s->outside.load(std::memory_order_acquire); }, std::chrono::seconds(60))) {
    violation("a thread to cancel never reached its blocking section");
    return;  // it never ends: the run's end checks report it too
  }
  pthread_cancel(s->id);
  kest::thread::join(victim);
  count(OP_JOIN);
  count(OP_CANCEL);
}

// Counts a worker alive until its body is left, by a return or by the forced
// unwind of pthread_exit.
struct live_worker {
  live_worker() = default;
  ~live_worker() { g_live.fetch_sub(1, std::memory_order_relaxed); }
  live_worker(const live_worker&) = delete;
  live_worker& operator=(const live_worker&) = delete;
};

void worker(const worker_plan& plan, bool first_of_domain) {
  live_worker live;
  mark_driver_thread();
  thread_ends_early();
  task_ran(plan.task);
  record_thread_number(kest::thread::id(kest::thread::self()));
  rng r = stream(plan.stream);
  value children = kest_unit, th = kest_unit;
  kest_local_roots roots(children, th);
  int steps = 10 + (int)r.below(50);
  for (int i = 0; i < steps && !budget_spent(); i++) {
    switch (r.below(12)) {
      case 0:
      case 1:
        if (plan.depth < MAX_DEPTH && g_live.load(std::memory_order_relaxed) < MAX_LIVE) {
          th = start_worker(r, plan.depth + 1);
          if (th != kest_unit) cons_push(&children, th);
        }
        break;
      case 2:
        if (children != kest_unit) {
          th = kest_field(children, 0);
          children = kest_field(children, 1);
          kest::thread::join(th);
          count(OP_JOIN);
        }
        break;
      case 3:
        kest::thread::yield();
        count(OP_YIELD);
        break;
      case 4:
        pause_outside((unsigned)r.below(300));
        count(OP_BLOCKING);
        break;
      case 5:
      case 6:
        counter_increment();
        break;
      case 7:
        if (r.chance(30) && g_live.load(std::memory_order_relaxed) < MAX_LIVE) condition_pingpong(r);
        else if (r.chance(5) && g_live.load(std::memory_order_relaxed) < MAX_LIVE) cancel_in_blocking_section();
        else if (r.chance(30)) kit_round(r);
        else if (r.chance(40) && g_live.load(std::memory_order_relaxed) < MAX_LIVE) interrupt_round(r);
        break;
      case 8:
        if (r.chance(10)) {
          kest_collect();
          count(OP_COLLECT);
        } else if (!under_asan && kest_state->id == 0 && r.chance(2)) {
          // A fork from a thread that is not the process's main thread, amid
          // the others (refused while other domains run). Not under
          // AddressSanitizer: another thread may be inside malloc.
          fork_once();
        }
        break;
      case 9:
      case 10:
        alloc_burst(r);
        break;
      case 11:
        log_parent_record();
        count(OP_CHANNEL);
        break;
    }
    kest_poll();
  }
  // A domain's first thread may leave its children running: the domain's stop
  // then waits for them.
  if (first_of_domain && r.chance(50)) return;
  for (; children != kest_unit; children = kest_field(children, 1)) {
    kest::thread::join(kest_field(children, 0));
    count(OP_JOIN);
  }
  // Some threads end by pthread_exit: the library still runs their exit
  // sequence (their joiners wake, their record goes) as the unwind passes.
  if (!first_of_domain && r.chance(10)) {
    count(OP_PTHREAD_EXIT);
    pthread_exit(nullptr);
  }
}

// env: {task, depth, stream} as integers.
value worker_closure(value env, value) {
  worker_plan plan{(int)kest_int_of_value(kest_field(env, 0)), (int)kest_int_of_value(kest_field(env, 1)),
                   (uint64_t)kest_int_of_value(kest_field(env, 2))};
  worker(plan, false);
  return kest_unit;
}

}  // namespace

value start_worker(rng& r, int depth) {
  int task = new_task();
  if (task < 0) return kest_unit;
  making_early_ending_threads blocked;
  worker_plan plan{task, depth, next_stream()};
  g_live.fetch_add(1, std::memory_order_relaxed);
  if (r.chance(50)) {
    value env = kest_alloc_3(0, kest_value_of_int(plan.task), kest_value_of_int(plan.depth),
                             kest_value_of_int((intptr_t)plan.stream));
    kest_local_roots roots(env);
    count(OP_CREATE);
    return kest::thread::create(kest_alloc_closure(worker_closure, env));
  }
  count(OP_SPAWN);
  return kest::thread::spawn([plan] { worker(plan, false); });
}

namespace {
// env: {the helper's env, its body as an integer, its arg}.
value helper_closure(value env, value) {
  live_worker live;
  mark_driver_thread();
  thread_ends_early();
  task_ran((int)kest_int_of_value(kest_field(env, 3)));
  record_thread_number(kest::thread::id(kest::thread::self()));
  auto body = reinterpret_cast<void (*)(value, uintptr_t)>(kest_int_of_value(kest_field(env, 1)));
  body(kest_field(env, 0), (uintptr_t)kest_int_of_value(kest_field(env, 2)));
  return kest_unit;
}
}  // namespace

value start_helper(value env, void (*body)(value env, uintptr_t arg), uintptr_t arg) {
  if (g_live.load(std::memory_order_relaxed) >= MAX_LIVE) return kest_unit;
  kest_local_roots roots(env);
  int task = new_task();
  if (task < 0) return kest_unit;
  making_early_ending_threads blocked;
  g_live.fetch_add(1, std::memory_order_relaxed);
  // Code and word pointers fit an integer's 63 bits.
  value block = kest_alloc(4, 0);
  kest_local_roots block_root(block);
  kest_modify(&kest_field(block, 0), env);
  kest_modify(&kest_field(block, 1), kest_value_of_int(reinterpret_cast<intptr_t>(body)));
  kest_modify(&kest_field(block, 2), kest_value_of_int((intptr_t)arg));
  kest_modify(&kest_field(block, 3), kest_value_of_int(task));
  count(OP_CREATE);
  return kest::thread::create(kest_alloc_closure(helper_closure, block));
}

value domain_main(value env, value) {
  g_live.fetch_add(1, std::memory_order_relaxed);  // its worker counts itself out
  worker_plan plan{(int)kest_int_of_value(kest_field(env, 0)), 0, (uint64_t)kest_int_of_value(kest_field(env, 1))};
  worker(plan, true);
  return kest_unit;
}


// ---- long-lived threads of the scenarios ----------------------------------

namespace {
std::atomic<bool> g_switchers_stop{false};
std::atomic<int> g_switchers_started{0};
}

value start_switcher(switcher_kind kind) {
  int task = new_task();
  if (task < 0) return kest_unit;
  uint64_t s = next_stream();
  count(OP_SPAWN);
  return kest::thread::spawn([kind, task, s] {
    mark_driver_thread();
    task_ran(task);
    record_thread_number(kest::thread::id(kest::thread::self()));
    rng r = stream(s);
    g_switchers_started.fetch_add(1, std::memory_order_relaxed);
    while (!g_switchers_stop.load(std::memory_order_relaxed)) {
      switch (kind) {
        case SWITCHER_SWITCH:
          if (r.chance(50)) {
            kest::thread::yield();
            count(OP_YIELD);
          } else {
            alloc_burst(r);
          }
          break;
        case SWITCHER_WRITE:
          log_parent_record();
          count(OP_CHANNEL);
          if (r.chance(5)) log_flush();
          break;
        case SWITCHER_BLOCK:
          if (r.chance(50)) {
            pause_outside((unsigned)r.below(200));
            count(OP_BLOCKING);
          } else {
            counter_increment();
          }
          break;
      }
      kest_poll();
    }
  });
}

int switchers_started() { return g_switchers_started.load(std::memory_order_relaxed); }

void stop_switchers() { g_switchers_stop.store(true, std::memory_order_relaxed); }
void reset_switchers() { g_switchers_stop.store(false, std::memory_order_relaxed); }

}  // namespace stress
