// Waits that end: a timed join, a thread's result, an interrupt that ends a
// condition wait, a defer scope, and blocking calls an interrupt cuts short.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kest/kest.h"
#include "kest/thread.h"

namespace {

// [guide-begin worker]
struct waiting {
  value m, c;
};

value wait_until_told(void* arg) {
  auto* w = static_cast<waiting*>(arg);
  for (;;) kest::condition::wait(w->c, w->m);  // nobody signals: only an interrupt ends it
}

// A thread that waits until it is interrupted, and says so in its result.
value worker(value env, value) {
  waiting w{kest_field(env, 0), kest_field(env, 1)};
  kest_local_roots roots(w.m, w.c);
  kest::mutex::lock(w.m);
  value r = kest_protect(wait_until_told, &w);  // the interrupt comes back here...
  kest::mutex::unlock(w.m);                     // ...with the mutex held again
  const bool interrupted =
      kest_is_exception_result(r) && kest_exception_of_result(r) == kest::thread::interrupted();
  return kest_value_of_int(interrupted ? 1 : 0);
}
// [guide-end worker]

// [guide-begin unblock]
// A call that EINTR does not reach: it polls an eventfd beside its own
// descriptor, and its unblocking function writes to that eventfd.
struct cancellable_read {
  int fd;
  int wake;  // an eventfd
};

intptr_t read_or_wake(void* arg) {  // runs outside the runtime
  auto* r = static_cast<cancellable_read*>(arg);
  pollfd fds[2] = {{r->fd, POLLIN, 0}, {r->wake, POLLIN, 0}};
  if (poll(fds, 2, -1) < 0) return -1;
  if ((fds[1].revents & POLLIN) != 0) {
    errno = EINTR;  // cut short
    return -1;
  }
  char c;
  return read(r->fd, &c, 1);
}

void wake_reader(void* arg) {  // called by the interrupting thread: quick, never blocks
  uint64_t one = 1;
  if (write(static_cast<cancellable_read*>(arg)->wake, &one, sizeof one) < 0) perror("eventfd");
}
// [guide-end unblock]

int pipe_fds[2];
cancellable_read own{-1, -1};

intptr_t read_pipe(void*) {
  char c;
  return read(pipe_fds[0], &c, 1);
}

value call_until_interrupted(void* which) {
  if (which == nullptr) kest_blocking_call(read_pipe, nullptr, kest_unblock_eintr, nullptr);  // EINTR
  else kest_blocking_call(read_or_wake, &own, wake_reader, &own);  // its own unblocking function
  return kest_unit;
}

// The result says whether the blocking call raised Thread.Interrupted.
value blocking_reader(value env, value) {
  value r = kest_protect(call_until_interrupted, env == kest_unit ? nullptr : &own);
  return kest_value_of_int(kest_is_exception_result(r) ? 1 : 0);
}

void wait_until_blocked(value th) {
  while (kest::thread::status(th).state != kest::thread::run_state::blocked) kest::thread::sleep(0.001);
}

}  // namespace

int main() {
  kest_runtime_init(nullptr);
  if (pipe(pipe_fds) != 0) return 1;
  own = {pipe_fds[0], eventfd(0, 0)};
  value m = kest::mutex::create(), c = kest_unit, env = kest_unit, th = kest_unit;
  kest_local_roots roots(m, c, env, th);
  c = kest::condition::create();
  env = kest_alloc_2(0, m, c);

  // [guide-begin interrupt]
  th = kest::thread::create(kest_alloc_closure(worker, env));
  const bool ended_early = kest::thread::join_for(th, 0.05);  // false: it waits, and stays joinable
  kest::thread::interrupt(th);                                 // raises Thread.Interrupted in its wait
  const intptr_t saw_interrupt = kest_int_of_value(kest::thread::result(th));  // what the closure returned
  // [guide-end interrupt]

  int cut_short = 0;
  for (value which : {kest_unit, kest_value_of_int(1)}) {
    th = kest::thread::create(kest_alloc_closure(blocking_reader, which));
    wait_until_blocked(th);
    kest::thread::interrupt(th);
    cut_short += (int)kest_int_of_value(kest::thread::result(th));
  }

  // [guide-begin defer]
  bool deferred_raised = false;
  {
    kest::thread::defer_interrupts held;  // a clean-up that an interrupt must not cut in half
    kest::thread::interrupt(kest::thread::self());
    kest_poll();  // nothing is raised inside the scope
  }
  value r = kest_protect([](void*) -> value { kest_poll(); return kest_unit; }, nullptr);
  deferred_raised = kest_is_exception_result(r);  // raised at the first safepoint after it
  // [guide-end defer]

  printf("joined early: %s; the waiter saw the interrupt: %s; blocking calls cut short: %d of 2; "
         "the deferred interrupt came after its scope: %s\n",
         ended_early ? "yes" : "no", saw_interrupt ? "yes" : "no", cut_short, deferred_raised ? "yes" : "no");
  return !ended_early && saw_interrupt == 1 && cut_short == 2 && deferred_raised ? 0 : 1;
}
