// The runtime's C interface (kest/native.h): thin wrappers of the host's C++
// calls. A raise is caught by a handler here (kest_protect or
// kest_callback_exn) and turned into a status, so nothing unwinds through C
// frames; every wrapper that needs the runtime checks its caller first, as
// the thread primitives do.
#include "kest/native.h"

#include <stdio.h>
#include <string.h>

#include <new>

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

struct string_request {
  const char* bytes;
  size_t length;
};

value alloc_string(void* data) {
  const string_request* request = (const string_request*)data;
  return kest_alloc_string_len(request->bytes, request->length);
}

value poll(void*) {
  kest_poll();
  return kest_unit;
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

}  // namespace

extern "C" {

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
  return status_of(kest_protect(poll, nullptr), exn != nullptr ? exn : &ignored);
}

int kest_c_callback(value clos, value arg, value* result) {
  kest_thread_check_caller("kest_c_callback");
  require(result, "kest_c_callback", "the result's address");
  require_block(clos, KEST_TAG_CLOSURE, "kest_c_callback", "a closure");
  return status_of(kest_callback_exn(clos, arg), result);
}

int kest_c_exception_is(value exn, const char* name) {
  kest_thread_check_caller("kest_c_exception_is");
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
  string_request request{bytes, length};
  return status_of(kest_protect(alloc_string, &request), out);
}

size_t kest_c_string_length(value s) {
  require_block(s, KEST_TAG_STRING, "kest_c_string_length", "a string");
  return kest_string_length(s);
}

const char* kest_c_string_bytes(value s) {
  require_block(s, KEST_TAG_STRING, "kest_c_string_bytes", "a string");
  return kest_string_bytes(s);
}

void kest_c_push_roots(struct kest_root_frame* frame) {
  kest_thread_check_caller("kest_c_push_roots");
  require(frame, "kest_c_push_roots", "the frame");
  if (frame->count < 1 || frame->count > KEST_ROOT_SLOTS)
    kest_fatal_error("kest_c_push_roots: a frame holds 1 to %d roots, not %ld", KEST_ROOT_SLOTS,
                     (long)frame->count);
  kest_push_root_frame(frame);
}

void kest_c_pop_roots(struct kest_root_frame* frame) {
  kest_thread_check_caller("kest_c_pop_roots");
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
  kest_modify_generational_global_root(root, v);
}

}  // extern "C"
