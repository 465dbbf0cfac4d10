// Blocking sections and the host's own default hooks.
#include <errno.h>

#include "internal.h"

namespace {
// Without a thread library: tell the bt thread nobody holds the runtime, then
// give the domain lock up; on the way back switch it back first, so that a
// service in progress is the longest wait.
void default_enter_hook() KEST_RELEASE(kest_domain_lock) {
  kest_bt_exit_vorn();
  kest_release_domain_lock();
}
void default_leave_hook() KEST_ACQUIRE(kest_domain_lock) {
  kest_bt_enter_vorn();
  kest_acquire_domain_lock();
}
}  // namespace

void outside_every_domain(const char* call) {
  kest_fatal_error("%s: called from a system thread that belongs to no domain "
                   "(the runtime is not initialized, or a native thread did not register "
                   "with kest_c_thread_register first)",
                   call);
}

void (*kest_enter_blocking_section_hook)(void) = default_enter_hook;
void (*kest_leave_blocking_section_hook)(void) = default_leave_hook;

namespace {
// A crossing out of turn would give up a lock the caller does not hold, or
// wait for ever for the one it holds: refused, naming the call and the rule,
// whether or not a thread library runs the hooks.
[[noreturn, gnu::cold, gnu::noinline]] void refuse_enter(const char* call) {
  if (kest_state == nullptr) outside_every_domain(call);
  kest_fatal_error("%s: the calling thread is already in a blocking section (each enter is followed by one "
                   "leave), or is a native thread that does not hold the runtime (not registered, or not out "
                   "of its first blocking section yet)",
                   call);
}
[[noreturn, gnu::cold, gnu::noinline]] void refuse_leave() {
  kest_fatal_error("kest_leave_blocking_section: the calling thread is not in a blocking section (each leave "
                   "follows one enter)");
}
}  // namespace

void kest_enter_blocking_section(void) {
  int saved = errno;
  kest_domain_state* st = held_domain_state;
  if (__builtin_expect(st == nullptr, 0)) refuse_enter("kest_enter_blocking_section");
  // Pending work is raised on interrupt_pending; skip the checks when clear.
  bool run_actions = st->interrupt_pending.load(std::memory_order_acquire) != 0;
  for (;;) {
    if (run_actions) kest_process_pending_actions();
    kest_enter_blocking_section_hook();
    if (!kest_check_pending_signals()) break;
    // A signal this thread handles is pending (it arrived between running
    // the actions and giving the runtime up): take the runtime back and run
    // its handler before blocking.
    kest_leave_blocking_section_hook();
    run_actions = true;
  }
  errno = saved;
}

void kest_enter_blocking_section_no_pending(void) {
  int saved = errno;
  if (__builtin_expect(held_domain_state == nullptr, 0)) refuse_enter("kest_enter_blocking_section_no_pending");
  kest_enter_blocking_section_hook();
  errno = saved;
}

void kest_leave_blocking_section(void) {
  int saved = errno;
  kest_domain_state* st = kest_state;
  if (__builtin_expect(st == nullptr, 0)) outside_every_domain("kest_leave_blocking_section");
  if (__builtin_expect(held_domain_state != nullptr, 0)) refuse_leave();
  kest_leave_blocking_section_hook();
  if (kest_check_pending_signals()) kest_set_action_pending(st);
  errno = saved;
}

int (*kest_blocking_call_begin_hook)(void (*)(void*), void*, unsigned) = [](void (*)(void*), void*, unsigned) {
  return 0;
};
void (*kest_blocking_call_end_hook)(void) = [] {};

namespace {
// A call that cannot be made: refused before the runtime is given up, naming
// the rule, rather than crashing in fn or, later, in another thread's call
// of the unblocking function.
[[noreturn, gnu::cold, gnu::noinline]] void refuse_blocking_call(const char* rule) {
  kest_fatal_error("kest_blocking_call: %s", rule);
}
}  // namespace

intptr_t kest_blocking_call(intptr_t (*fn)(void*), void* arg, void (*unblock)(void*), void* unblock_arg,
                            unsigned flags) {
  if (__builtin_expect(held_domain_state == nullptr, 0)) refuse_enter("kest_blocking_call");
  if (__builtin_expect(fn == nullptr, 0)) refuse_blocking_call("fn is null");
  // Its argument is the call's own record, made here: any other would be
  // taken for one by the interrupter.
  if (__builtin_expect(unblock == kest_unblock_eintr && unblock_arg != nullptr, 0))
    refuse_blocking_call("kest_unblock_eintr takes a null unblock_arg (the call makes its own)");
  kest_eintr_call self_call;
  const bool ready_made = unblock == kest_unblock_eintr;
  if (ready_made) {
    eintr_call_prepare(&self_call);
    unblock_arg = &self_call;
  }
  kest_enter_blocking_section();
  intptr_t result = -1;
  int error = EINTR;
  const bool registered = unblock != nullptr;
  if (!registered || kest_blocking_call_begin_hook(unblock, unblock_arg, flags) == 0) {
    errno = 0;
    result = fn(arg);
    error = errno;
  }
  if (registered) kest_blocking_call_end_hook();
  if (ready_made) eintr_call_finish(&self_call);
  kest_leave_blocking_section();
  // A call cut short (fn returned -1 with EINTR, or was never run) raises
  // the interrupt or a signal handler's exception that cut it, here. A call
  // that completed returns what fn did: its work (a byte read, a message
  // taken) is done and cannot be given back, so what came meanwhile stays
  // pending and is raised at the caller's next safepoint (leaving the
  // section asked for it). errno stays what fn left.
  if (result == -1 && error == EINTR) kest_poll();
  errno = error;
  return result;
}
