// Exceptions, raising, callbacks and backtraces.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <exception>
#include <new>
#include <string>

#include "internal.h"

const char* const KEST_EXN_FAILURE = "Failure";
const char* const KEST_EXN_SYSTEM_ERROR = "SystemError";
const char* const KEST_EXN_INVALID_ARGUMENT = "InvalidArgument";
const char* const KEST_EXN_OUT_OF_MEMORY = "OutOfMemory";
const char* const KEST_EXN_STACK_OVERFLOW = "StackOverflow";

namespace {
// Made once at start-up, so that raising them never allocates.
value g_out_of_memory = kest_unit;
value g_stack_overflow = kest_unit;

void record_backtrace(kest_domain_state* st, value exn, const kest_site& site) {
  if (exn != st->backtrace_last_exn) {
    st->backtrace_pos = 0;
    kest_modify_generational_global_root(&st->backtrace_last_exn, exn);
  }
  if (!st->backtrace_buffer) {
    st->backtrace_buffer =
        (kest_backtrace_slot*)kest_stat_alloc_noexc(KEST_BACKTRACE_SLOTS * sizeof(kest_backtrace_slot));
    if (!st->backtrace_buffer) return;
  }
  if (st->backtrace_pos < 0 || st->backtrace_pos >= KEST_BACKTRACE_SLOTS) return;
  st->backtrace_buffer[st->backtrace_pos++] = {site.function, site.file, site.line};
}

// The frame every native-to-language call pushes, and the checks made when it
// returns: whatever ran inside must leave the handler state as it found it.
struct call_frame {
  kest_domain_state* st;
  kest_c_stack_link link;
  kest_exn_context ctx;
  void* saved_handler;
  intptr_t saved_trap_sp, saved_trap_barrier;
  kest_root_frame* saved_roots;
  kest_stack* saved_stack;

  explicit call_frame(kest_domain_state* s) : st(s) {
    intptr_t sp = s->current_stack ? s->current_stack->sp : 0;
    link = {s->c_stack, sp};
    ctx = {s->external_raise, s->trap_sp_off};
    saved_handler = s->exn_handler;
    saved_trap_sp = s->trap_sp_off;
    saved_trap_barrier = s->trap_barrier_off;
    saved_roots = s->local_roots;
    saved_stack = s->current_stack;
    s->c_stack = &link;
    s->external_raise = &ctx;
    s->exn_handler = &ctx;
    s->trap_sp_off = sp;
    s->trap_barrier_off = sp;
  }

  void pop(const char* who) {
    if (st != kest_state || st->c_stack != &link || st->external_raise != &ctx || st->exn_handler != &ctx ||
        st->trap_sp_off != link.stack_sp || st->current_stack != saved_stack)
      kest_fatal_error("%s: the native call chain changed under a callback (handler state lost in a thread switch)",
                       who);
    if (st->local_roots != saved_roots)
      kest_fatal_error("%s: a local-root frame outlived the callback that pushed it", who);
    // Temporaries the body left on the language stack, or skipped popping
    // when it raised, go with the call.
    if (kest_stack* s = st->current_stack) {
      if (s->sp < link.stack_sp) kest_fatal_error("%s: the callback popped its caller's stack slots", who);
      s->sp = link.stack_sp;
    }
    st->c_stack = link.prev;
    st->external_raise = ctx.prev;
    st->exn_handler = saved_handler;
    st->trap_sp_off = saved_trap_sp;
    st->trap_barrier_off = saved_trap_barrier;
  }
};

// Turns a foreign C++ exception into a language one; never throws.
value foreign_exception_result(const char* what) {
  try {
    std::string msg = std::string("unexpected C++ exception: ") + what;
    return kest_make_exception_result(kest_exception_new(KEST_EXN_FAILURE, kest_alloc_string(msg.c_str())));
  } catch (...) {
    return kest_make_exception_result(g_out_of_memory);
  }
}

template <class F>
value run_with_handler(kest_domain_state* st, const char* who, F&& body) {
  call_frame frame(st);
  value res;
  try {
    res = body();
  } catch (kest_raise_signal& e) {
    res = kest_make_exception_result(e.exn);
  } catch (std::bad_alloc&) {
    res = kest_make_exception_result(g_out_of_memory);
  } catch (std::exception& e) {
    res = foreign_exception_result(e.what());
  } catch (...) {
    // The forced unwind of pthread_exit or cancellation is no C++ object
    // (catching it by reference would bind a null reference), so it has no
    // exception_ptr. It must go on unwinding, the frame first; so does any
    // other exception that is no C++ object.
    if (!std::current_exception()) {
      // The call is left holding the runtime, as it was entered: a thread
      // unwound out of a blocking section of its own (pthread_exit or a
      // cancellation there) takes the runtime back before the frame's checks
      // read the state, which meanwhile may be another thread's.
      if (!kest_domain_lock_is_mine()) kest_leave_blocking_section();
      frame.pop(who);
      throw;
    }
    res = foreign_exception_result("not a std::exception");
  }
  frame.pop(who);
  return res;
}
}  // namespace

void exceptions_init(void) {
  g_out_of_memory = kest_exception_new(KEST_EXN_OUT_OF_MEMORY, kest_unit);
  kest_register_global_root(&g_out_of_memory);
  g_stack_overflow = kest_exception_new(KEST_EXN_STACK_OVERFLOW, kest_unit);
  kest_register_global_root(&g_stack_overflow);
}

value kest_exception_new(const char* name, value arg) {
  state_of_holder("kest_exception_new");
  value s = kest_unit;
  kest_local_roots roots(arg, s);  // the block's allocation may collect: both must survive it
  s = kest_alloc_string(name);
  return kest_alloc_2(KEST_TAG_EXCEPTION, s, arg);
}

value kest_exception_name(value exn) { return kest_field(exn, 0); }
value kest_exception_arg(value exn) { return kest_field(exn, 1); }

bool kest_exception_is(value exn, const char* name) {
  return kest_is_block(exn) && kest_tag_of(exn) == KEST_TAG_EXCEPTION &&
         strcmp(kest_string_bytes(kest_exception_name(exn)), name) == 0;
}

namespace {
// A raise outside the runtime would unwind through the frames of whichever
// thread holds it now, as the handler state is that thread's: each entry
// point refuses it, naming itself.
[[noreturn]] void raise_in(kest_domain_state* st, value exn, const kest_site& site) {
  if (!st->external_raise) {
    char* msg = kest_format_exception(exn);
    kest_fatal_error("uncaught exception %s (raised at %s:%d with no handler in this thread)",
                     msg ? msg : "<unprintable>", site.file, site.line);
  }
  if (st->backtrace_active) record_backtrace(st, exn, site);
  throw kest_raise_signal{exn};
}
}  // namespace

void kest_raise(value exn, kest_site site) { raise_in(state_of_holder("kest_raise"), exn, site); }

void kest_failwith(const char* msg, kest_site site) {
  state_of_holder("kest_failwith");
  kest_raise(kest_exception_new(KEST_EXN_FAILURE, kest_alloc_string(msg)), site);
}

void kest_invalid_argument(const char* msg, kest_site site) {
  state_of_holder("kest_invalid_argument");
  kest_raise(kest_exception_new(KEST_EXN_INVALID_ARGUMENT, kest_alloc_string(msg)), site);
}

void kest_raise_out_of_memory(kest_site site) {
  raise_in(state_of_holder("kest_raise_out_of_memory"), g_out_of_memory, site);
}
void kest_raise_stack_overflow(kest_site site) {
  raise_in(state_of_holder("kest_raise_stack_overflow"), g_stack_overflow, site);
}

void kest_check_error(int rc, const char* context, kest_site site) {
  if (rc == 0) return;
  state_of_holder("kest_check_error");
  char buf[256];
  const char* text = kest_strerror(rc, buf, sizeof buf);
  std::string msg = std::string(context) + ": " + text;
  kest_raise(kest_exception_new(KEST_EXN_SYSTEM_ERROR, kest_alloc_string(msg.c_str())), site);
}

void kest_fatal_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("kest: fatal error: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  fflush(stderr);
  abort();
}

value kest_callback_exn(value clos, value arg) {
  kest_domain_state* st = state_of_holder("kest_callback_exn");
  kest_stack* stack = st->current_stack;
  if (!stack) kest_fatal_error("kest_callback_exn: the running thread has no language stack");
  if (stack->sp + 2 > stack->wsize) return kest_make_exception_result(g_stack_overflow);
  intptr_t base = stack->sp;
  // The closure and argument stay on the language stack, hence alive, for
  // the whole call.
  stack->slots[stack->sp++] = clos;
  stack->slots[stack->sp++] = arg;
  value res = run_with_handler(st, "kest_callback_exn",
                               [&] { return kest_closure_code(clos)(kest_closure_env(clos), arg); });
  stack->sp = base;  // the closure and argument
  return res;
}

value kest_callback(value clos, value arg) {
  value r = kest_callback_exn(clos, arg);
  if (kest_is_exception_result(r)) kest_raise(kest_exception_of_result(r));
  return r;
}

value kest_protect(value (*fn)(void* data), void* data) {
  kest_domain_state* st = state_of_holder("kest_protect");
  return run_with_handler(st, "kest_protect", [&] { return fn(data); });
}

char* kest_format_exception(value exn) {
  std::string out;
  if (!kest_is_block(exn) || kest_tag_of(exn) != KEST_TAG_EXCEPTION) {
    out = "<not an exception>";
  } else {
    value name = kest_exception_name(exn), arg = kest_exception_arg(exn);
    out.assign(kest_string_bytes(name), kest_string_length(name));
    if (kest_is_int(arg)) {
      if (arg != kest_unit) {
        char num[32];
        snprintf(num, sizeof num, "(%ld)", (long)kest_int_of_value(arg));
        out += num;
      }
    } else if (kest_is_block(arg) && kest_tag_of(arg) == KEST_TAG_STRING) {
      out += "(\"";
      out.append(kest_string_bytes(arg), kest_string_length(arg));
      out += "\")";
    } else {
      out += "(_)";
    }
  }
  char* res = (char*)kest_stat_alloc_noexc(out.size() + 1);
  if (res) memcpy(res, out.c_str(), out.size() + 1);
  return res;
}

void kest_print_exception_backtrace(void) {
  kest_domain_state* st = kest_state;
  if (!st || !st->backtrace_buffer || st->backtrace_pos <= 0) {
    fputs("(no backtrace recorded)\n", stderr);
    return;
  }
  for (intptr_t i = 0; i < st->backtrace_pos && i < KEST_BACKTRACE_SLOTS; i++) {
    const kest_backtrace_slot& s = st->backtrace_buffer[i];
    fprintf(stderr, "%s %s (%s:%d)\n", i == 0 ? "Raised in" : "Re-raised in", s.function, s.file, s.line);
  }
  fflush(stderr);
}

void kest_record_backtrace(int on) { state_of_holder("kest_record_backtrace")->backtrace_active = on ? 1 : 0; }
