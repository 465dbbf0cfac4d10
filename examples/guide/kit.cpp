// The synchronization kit: a pool of workers takes jobs from a bounded
// queue and hands results back through another, marking each job done; a
// semaphore bounds how many are inside a section at once, an event starts
// them, a barrier ends them and its action sums the results.
#include <cstdio>

#include "kest/kest.h"
#include "kest/sync.h"
#include "kest/thread.h"

static value jobs = kest_unit, results = kest_unit, slots = kest_unit, go = kest_unit, done = kest_unit;
static intptr_t sum = 0;

static value add_up(value, value) {  // the barrier's action: once, before anyone leaves
  while (std::optional<value> r = kest::queue::try_pop(results)) sum += kest_int_of_value(*r);
  return kest_unit;
}

static value work(value, value) {
  kest::event::wait(go);  // all start together
  value r = kest_protect(  // pop raises Queue.Closed once the queue is closed and empty
      [](void*) -> value {
        for (;;) {
          intptr_t n = kest_int_of_value(kest::queue::pop(jobs));
          kest::semaphore::acquire(slots);  // at most two inside at once
          kest::semaphore::release(slots);
          kest::queue::push(results, kest_value_of_int(n * n));  // unbounded: never waits
          kest::queue::task_done(jobs);                          // this job is dealt with
        }
      },
      nullptr);
  value exn = kest_exception_of_result(r);  // the loop ends only by a raise
  if (!kest_exception_is(exn, kest::queue::closed_exception)) kest_raise(exn);
  kest::barrier::wait(done);  // the last worker out is told so
  return kest_unit;
}

int main() {
  kest_runtime_init(nullptr);
  for (value* root : {&jobs, &results, &slots, &go, &done}) kest_register_global_root(root);
  jobs = kest::queue::create(8);  // a producer faster than the workers waits here
  results = kest::queue::create();
  slots = kest::semaphore::create(2, 2);
  go = kest::event::create();
  done = kest::barrier::create(5, kest_alloc_closure(add_up, kest_unit));  // four workers and main
  value pool = kest_alloc(4, 0);
  kest_local_roots roots(pool);
  for (int i = 0; i < 4; i++)
    kest_modify(&kest_field(pool, i), kest::thread::create(kest_alloc_closure(work, kest_unit)));
  kest::event::set(go);
  for (int n = 1; n <= 100; n++) kest::queue::push(jobs, kest_value_of_int(n));
  kest::queue::join(jobs);   // every job done: its result is in
  kest::queue::close(jobs);  // the workers see Queue.Closed
  kest::barrier::wait(done);  // the action has run by the time it returns
  for (int i = 0; i < 4; i++) kest::thread::join(kest_field(pool, i));
  printf("the sum of the first 100 squares is %ld\n", (long)sum);
  return sum == 338350 ? 0 : 1;
}
