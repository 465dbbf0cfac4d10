// The runtime's C interface (kest/native.h): thin wrappers of the host's C++
// calls. A raise is caught by a handler here (kest_protect or
// kest_callback_exn) and turned into a status, so nothing unwinds through C
// frames; every wrapper that needs the runtime checks its caller first, as
// the thread primitives do.
#include "kest/native.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <type_traits>

#include "kest/kest.h"
#include "st_stubs.h"

namespace {

// The C frame is the runtime's own type: one layout, not a copy of it.
static_assert(KEST_ROOT_FRAME_SLOTS == KEST_ROOT_SLOTS);

// Sets *out from a protected call's result and says which it was.
int status_of(value r, value* out) {
  if (kest_is_exception_result(r)) {
    *out = kest_exception_of_result(r);
    return KEST_C_RAISED;
  }
  *out = r;
  return KEST_C_OK;
}

// Runs `body` (a callable returning a value) under a handler and turns how
// it ended into a status, setting *out to its result or exception.
template <class F>
int protected_status(F&& body, value* out) {
  using callable = std::remove_reference_t<F>;
  value r = kest_protect([](void* data) -> value { return (*static_cast<callable*>(data))(); }, &body);
  return status_of(r, out);
}

// A C caller's pointer that the call writes through or reads from.
void require(const void* p, const char* call, const char* what) {
  if (p == nullptr) kest_fatal_error("%s: %s is null", call, what);
}

// A C caller's value that the call reads as a block of one tag. C has no
// types to tell a closure from a string or an integer, and an integer read as
// a block faults far from the mistake: the compare is of the header the call
// loads next anyway. In the heap checking mode kest_tag_of refuses a freed
// block first, with its own message.
void require_block(value v, unsigned tag, const char* call, const char* kind) {
  if (!kest_is_block(v) || kest_tag_of(v) != tag) kest_fatal_error("%s: the value is not %s", call, kind);
}

// The same for a block whose field the call reads or writes as a value:
// tagged 0 to KEST_MAX_ORDINARY_TAG, or for a read an exception too, and
// holding field `index`.
void require_field(value v, size_t index, bool exception_too, const char* call) {
  const bool values = kest_is_block(v) && (kest_tag_of(v) <= KEST_MAX_ORDINARY_TAG ||
                                           (exception_too && kest_tag_of(v) == KEST_TAG_EXCEPTION));
  if (!values) kest_fatal_error("%s: the value is not a block of values", call);
  // Read once, on the path that passes: a call of the inline accessor left
  // in the refusal alone may be emitted out of line, and exported.
  const size_t fields = kest_wosize_of(v);
  if (index >= fields) kest_fatal_error("%s: index %zu is past the block's %zu fields", call, index, fields);
}

static_assert(KEST_C_MAX_TAG == KEST_MAX_ORDINARY_TAG);
static_assert(sizeof(kest_c_function) == sizeof(intptr_t));

// The code of every closure kest_c_closure makes. Its environment is a block
// of two fields: the C function, as an integer (a user-space code address
// fits in 62 bits, and the collector never follows integers), and the
// caller's environment.
value run_c_function(value env, value arg) {
  const auto fn = (kest_c_function)kest_int_of_value(kest_field(env, 0));
  value result = kest_unit;
  // `env` and `arg` stay alive for the call: the closure (which holds env)
  // and the argument are on the language stack.
  const int status = fn(kest_field(env, 1), arg, &result);
  // Language code goes on in this thread after the return: a function that
  // gave the runtime up (a blocking section it did not leave) would run it
  // beside the new holder.
  if (!kest_domain_lock_is_mine())
    kest_fatal_error("kest_c_closure: the function returned without holding the runtime "
                     "(a blocking section it entered was not left)");
  if (status == KEST_C_OK) return result;
  if (status != KEST_C_RAISED)
    kest_fatal_error("kest_c_closure: the function returned %d, not KEST_C_OK or KEST_C_RAISED", status);
  if (!kest_is_block(result) || kest_tag_of(result) != KEST_TAG_EXCEPTION)
    kest_fatal_error("kest_c_closure: the function returned KEST_C_RAISED with a value that is no exception");
  kest_raise(result);
}

// The code of every thread kest_c_thread_create starts: the C program's
// closure, then the fixed report if it raised (nothing else reports it);
// raised again, so that the thread ends as one ended by the exception.
value run_reporting_uncaught(value clos, value) {
  value r = kest_callback_exn(clos, kest_unit);
  if (!kest_is_exception_result(r)) return r;
  value exn = kest_exception_of_result(r);
  kest_local_roots roots(exn);
  kest_thread_uncaught_exception(exn);
  kest_raise(exn);
}

}  // namespace

extern "C" {

int kest_c_runtime_init(const struct kest_c_runtime_params* params) KEST_NO_LOCK_ANALYSIS("starts the runtime") {
  const struct kest_c_runtime_params chosen = params != nullptr ? *params : kest_c_runtime_params{};
  if (chosen.switch_interval_msec != 0 && (chosen.switch_interval_msec < KEST_THREAD_SWITCH_INTERVAL_MIN_MSEC ||
                                           chosen.switch_interval_msec > KEST_THREAD_SWITCH_INTERVAL_MAX_MSEC))
    return KEST_C_INVALID_ARGUMENT;
  kest_runtime_params p = kest_default_params();
  if (chosen.gc_threshold_words != 0) p.gc_threshold_words = chosen.gc_threshold_words;
  p.gc_check = chosen.gc_check != 0;
  p.runtime_warnings = chosen.runtime_warnings != 0;
  // The defaults' max_domains is in range: the only refusal left is a
  // runtime that runs already.
  if (kest_runtime_try_init(&p) != 0) return KEST_C_ALREADY_RUNNING;
  if (chosen.switch_interval_msec != 0) kest_thread_set_switch_interval(chosen.switch_interval_msec);
  value ignored;
  return protected_status([] { return kest_thread_initialize(kest_unit); }, &ignored) == KEST_C_OK
             ? KEST_C_OK
             : KEST_C_NO_MEMORY;
}

void kest_c_enter_blocking_section(void) {
  kest_thread_check_caller("kest_c_enter_blocking_section");
  enter_blocking_section_no_pending();
}

void kest_c_leave_blocking_section(void) KEST_NO_LOCK_ANALYSIS("takes the runtime for its C caller") {
  if (kest_state == nullptr)
    kest_fatal_error("kest_c_leave_blocking_section: called from a system thread that belongs to no domain "
                     "(a native thread must register first)");
  if (kest_domain_lock_is_mine())
    kest_fatal_error("kest_c_leave_blocking_section: the calling thread holds its domain's runtime already");
  // With the library running, every thread that may take a runtime has a
  // record: one bound to domain 0 without one was refused or unregistered.
  if (threads_initialized.load(std::memory_order_relaxed) && caller_record() == nullptr)
    kest_fatal_error("kest_c_leave_blocking_section: the calling thread is not registered "
                     "(refused, or unregistered already)");
  leave_blocking_section();
}

int kest_c_poll(value* exn) {
  kest_thread_check_caller("kest_c_poll");
  value ignored;
  return protected_status(
      [] {
        kest_poll();
        return kest_unit;
      },
      exn != nullptr ? exn : &ignored);
}

int kest_c_callback(value clos, value arg, value* result) {
  kest_thread_check_caller("kest_c_callback");
  require(result, "kest_c_callback", "the result's address");
  require_block(clos, KEST_TAG_CLOSURE, "kest_c_callback", "a closure");
  return status_of(kest_callback_exn(clos, arg), result);
}

int kest_c_closure(kest_c_function fn, value env, value* out) {
  kest_thread_check_caller("kest_c_closure");
  require((const void*)fn, "kest_c_closure", "the function");
  require(out, "kest_c_closure", "the result's address");
  // Each allocation roots the values it is given.
  return protected_status(
      [fn, env] {
        value both = kest_alloc_2(0, kest_value_of_int((intptr_t)fn), env);
        return kest_alloc_closure(run_c_function, both);
      },
      out);
}

int kest_c_exception_new(const char* name, value arg, value* out) {
  kest_thread_check_caller("kest_c_exception_new");
  require(name, "kest_c_exception_new", "the name");
  require(out, "kest_c_exception_new", "the result's address");
  return protected_status([name, arg] { return kest_exception_new(name, arg); }, out);
}

int kest_c_alloc_block(size_t fields, unsigned tag, value* out) {
  kest_thread_check_caller("kest_c_alloc_block");
  require(out, "kest_c_alloc_block", "the result's address");
  if (tag > KEST_MAX_ORDINARY_TAG)
    kest_fatal_error("kest_c_alloc_block: tag %u is no tag of a block of values (0 to %u)", tag,
                     (unsigned)KEST_MAX_ORDINARY_TAG);
  return protected_status([fields, tag] { return kest_alloc(fields, tag); }, out);
}

value kest_c_field(value block, size_t index) {
  kest_thread_check_caller("kest_c_field");
  require_field(block, index, true, "kest_c_field");
  return kest_field(block, index);
}

void kest_c_store_field(value block, size_t index, value v) {
  kest_thread_check_caller("kest_c_store_field");
  require_field(block, index, false, "kest_c_store_field");
  // A descriptor is a block of values to C too, but its fields are the
  // library's (the running thread's record, its termination status): a
  // store there crashes a later join or the thread's exit, far from the
  // mistake. Only a block of 3 fields loads more than its header here.
  if (descriptor_event(block) != nullptr)
    kest_fatal_error("kest_c_store_field: the block is a thread descriptor, whose fields only the thread library "
                     "writes");
  kest_modify(&kest_field(block, index), v);
}

int kest_c_thread_create(value clos, value* out) {
  kest_thread_check_caller("kest_c_thread_create");
  require(out, "kest_c_thread_create", "the result's address");
  if (!kest_is_block(clos) || kest_tag_of(clos) != KEST_TAG_CLOSURE) return KEST_C_INVALID_ARGUMENT;
  return protected_status(
      [clos]() mutable {
        kest_local_roots roots(clos);
        // Returns at once once it has run; refuses while several domains run.
        kest_thread_initialize(kest_unit);
        return kest_thread_new(kest_alloc_closure(run_reporting_uncaught, clos));
      },
      out);
}

int kest_c_thread_join(value th, value* exn) {
  kest_thread_check_caller("kest_c_thread_join");
  if (kest_thread_is_descriptor(th) == 0) return KEST_C_INVALID_ARGUMENT;
  value ignored;
  return protected_status([th] { return kest_thread_join(th); }, exn != nullptr ? exn : &ignored);
}

int kest_c_exception_is(value exn, const char* name) {
  kest_thread_check_caller("kest_c_exception_is");
  require(name, "kest_c_exception_is", "the name");
  return kest_exception_is(exn, name) ? 1 : 0;
}

size_t kest_c_describe_exception(value exn, char* buffer, size_t size) {
  kest_thread_check_caller("kest_c_describe_exception");
  if (size > 0) require(buffer, "kest_c_describe_exception", "the buffer");
  char* text = kest_format_exception(exn);
  if (text == nullptr) {
    if (size > 0) buffer[0] = '\0';
    return 0;
  }
  const size_t length = strlen(text);
  if (size > 0) snprintf(buffer, size, "%s", text);
  kest_stat_free(text);
  return length;
}

value kest_c_value_of_int(intptr_t n) { return kest_value_of_int(n); }

intptr_t kest_c_int_of_value(value v) { return kest_int_of_value(v); }

int kest_c_alloc_string(const char* bytes, size_t length, value* out) {
  kest_thread_check_caller("kest_c_alloc_string");
  require(out, "kest_c_alloc_string", "the result's address");
  if (length > 0) require(bytes, "kest_c_alloc_string", "the bytes' address");
  return protected_status([bytes, length] { return kest_alloc_string_len(bytes, length); }, out);
}

size_t kest_c_string_length(value s) {
  kest_thread_check_caller("kest_c_string_length");
  require_block(s, KEST_TAG_STRING, "kest_c_string_length", "a string");
  return kest_string_length(s);
}

const char* kest_c_string_bytes(value s) {
  kest_thread_check_caller("kest_c_string_bytes");
  require_block(s, KEST_TAG_STRING, "kest_c_string_bytes", "a string");
  return kest_string_bytes(s);
}

void kest_c_push_roots(struct kest_root_frame* frame) {
  kest_thread_check_caller("kest_c_push_roots");
  require(frame, "kest_c_push_roots", "the frame");
  if (frame->count < 1 || frame->count > KEST_ROOT_SLOTS)
    kest_fatal_error("kest_c_push_roots: a frame holds 1 to %d roots, not %ld", KEST_ROOT_SLOTS,
                     (long)frame->count);
  // The collector reads through every slot: a null one is refused here, not
  // in whichever thread next scans the roots.
  for (intptr_t i = 0; i < frame->count; i++)
    if (frame->slots[i] == nullptr) kest_fatal_error("kest_c_push_roots: slot %ld of the frame is null", (long)i);
  // The frame would become its own next: the collector's walk of the
  // thread's frames would never end.
  if (frame == kest_state->local_roots) kest_fatal_error("kest_c_push_roots: the frame is pushed already");
  kest_push_root_frame(frame);
}

void kest_c_pop_roots(struct kest_root_frame* frame) {
  kest_thread_check_caller("kest_c_pop_roots");
  require(frame, "kest_c_pop_roots", "the frame");
  kest_pop_root_frame(frame);
}

int kest_c_register_global_root(value* root) {
  require(root, "kest_c_register_global_root", "the root's address");
  try {
    kest_register_global_root(root);
  } catch (const std::bad_alloc&) {
    return KEST_C_NO_MEMORY;
  }
  return KEST_C_OK;
}

void kest_c_remove_global_root(value* root) { kest_remove_global_root(root); }

void kest_c_store_global_root(value* root, value v) {
  kest_thread_check_caller("kest_c_store_global_root");
  require(root, "kest_c_store_global_root", "the root's address");
  kest_modify_generational_global_root(root, v);
}

}  // extern "C"
