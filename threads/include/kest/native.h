/// @file
/// The runtime from C: what a native thread and a C extension need, with C
/// linkage. This header compiles as C (C11) and as C++; kest/kest.h and the
/// other host headers are C++ only.
///
/// A native thread registers (kest_c_thread_register, kest/threads.h), takes
/// the runtime with kest_c_leave_blocking_section, works, gives the runtime up
/// with kest_c_enter_blocking_section and unregisters. Nothing here unwinds
/// through C: a call that can raise catches what is raised and returns a
/// status, with the exception in an out-parameter, as the host's protected
/// call does.
///
/// Every call but the pure conversions and the global roots' registration
/// needs the caller to hold its domain's runtime (kest_c_leave_blocking_section
/// needs it not to); a call from any other thread is a fatal error naming the
/// call and the rule, and so is a null out-parameter or address, and a value
/// that is not a closure (or a string) where the call needs one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kest/root_frame.h"
#include "kest/threads.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/// What the calls that can fail return.
enum kest_c_status {
  KEST_C_OK = 0,         ///< done; an out-parameter holds the result
  KEST_C_RAISED = 1,     ///< language code raised; the out-parameter holds the exception
  KEST_C_NO_MEMORY = 2,  ///< no memory for the runtime's own table; nothing changed
};

/// The unit value, as kest_thread_self and other primitives take it.
#define KEST_C_UNIT ((value)1)

/// @name Blocking sections
/// @{

/// Gives the runtime up, as kest_enter_blocking_section_no_pending does:
/// pending signal handlers are not run here (so nothing is raised); they run
/// at the next safepoint of whichever thread then holds the runtime. Call
/// kest_c_poll first to run them in this thread.
/// @caller holds the runtime. @raises nothing. @blocks never.
void kest_c_enter_blocking_section(void);
/// Takes the runtime back: waits until the domain's runtime is free.
/// @caller a thread of a domain that does not hold the runtime and that the
/// thread library knows, when it runs: a registered native thread, or a
/// thread in a blocking section of its own. @raises nothing.
/// @blocks until the runtime is free.
void kest_c_leave_blocking_section(void);
/// A safepoint: takes part in a pending collection, lets another thread run
/// if the tick asked, runs pending signal handlers and delivers a queued
/// interrupt of the caller.
/// @param exn set to what a handler raised, or to the interrupt, when the
///   result is KEST_C_RAISED (may be null).
/// @return KEST_C_OK, or KEST_C_RAISED.
/// @caller holds the runtime. @raises nothing.
/// @blocks for a collection in progress, or while another thread runs.
int kest_c_poll(value* exn);
/// @}

/// @name Calling language code
/// @{

/// Applies closure @p clos to @p arg under a handler (kest_callback_exn).
/// A @p clos that is not a closure is a fatal error naming the call: it is a
/// mistake of the C code, not something language code raised.
/// @param result set to the closure's result (KEST_C_OK) or to what it
///   raised (KEST_C_RAISED): StackOverflow, OutOfMemory and Failure
///   "unexpected C++ exception: ..." as kest_callback_exn describes.
/// @return KEST_C_OK, or KEST_C_RAISED.
/// @caller holds the runtime; @p clos and @p arg stay alive for the call.
/// @raises nothing. @blocks as long as the closure does.
int kest_c_callback(value clos, value arg, value* result);
/// Whether exception @p exn is named @p name ("Failure", "OutOfMemory", ...).
/// @return 1 or 0. @caller holds the runtime. @raises nothing. @blocks never.
int kest_c_exception_is(value exn, const char* name);
/// Writes exception @p exn as the host renders it ("Failure(\"text\")") into
/// @p buffer, truncated to @p size bytes with its terminating zero.
/// @return the rendering's whole length (without the zero), as snprintf
///   does; 0 when there is no memory to render it (then @p buffer holds "").
/// @caller holds the runtime. @raises nothing. @blocks never.
size_t kest_c_describe_exception(value exn, char* buffer, size_t size);
/// @}

/// @name Integers and strings
/// @{

/// The value of integer @p n, which must fit in 63 bits. Pure: any thread.
value kest_c_value_of_int(intptr_t n);
/// The integer a tagged integer @p v stands for. Pure: any thread.
intptr_t kest_c_int_of_value(value v);
/// Makes a string of @p length bytes copied from @p bytes (which may hold
/// zero bytes; the string also ends in one). @p bytes may be null only when
/// @p length is 0.
/// @param out set to the string (KEST_C_OK) or to OutOfMemory (KEST_C_RAISED).
/// @return KEST_C_OK, or KEST_C_RAISED.
/// @caller holds the runtime; every value it keeps across the call is rooted.
/// @raises nothing. @blocks is a safepoint for collections.
int kest_c_alloc_string(const char* bytes, size_t length, value* out);
/// The length in bytes of string @p s (a non-string is a fatal error).
/// @caller holds the runtime, @p s alive.
/// @raises nothing. @blocks never.
size_t kest_c_string_length(value s);
/// The bytes of string @p s, followed by a zero byte; valid until the next
/// safepoint (a non-string is a fatal error). @caller holds the runtime, @p s
/// alive.
/// @raises nothing. @blocks never.
const char* kest_c_string_bytes(value s);
/// @}

/// @name Roots
/// A value kept across an allocation, a callback or a poll must be rooted.
/// @{

/// Pushes @p frame as the calling thread's innermost local-root frame: set
/// `count` (1 to KEST_ROOT_SLOTS) and the addresses in `slots` first.
/// @caller holds the runtime; @p frame lives until it is popped, and is
/// popped before the thread gives the runtime up.
/// @raises nothing. @blocks never.
void kest_c_push_roots(struct kest_root_frame* frame);
/// Pops @p frame. A fatal error unless it is the innermost frame.
/// @caller holds the runtime. @raises nothing. @blocks never.
void kest_c_pop_roots(struct kest_root_frame* frame);
/// Makes @p root a global root (kest_register_global_root); store into it
/// with kest_c_store_global_root. A null @p root is a fatal error.
/// @return KEST_C_OK, or KEST_C_NO_MEMORY.
/// @caller any thread. @raises nothing. @blocks briefly on the roots' lock.
int kest_c_register_global_root(value* root);
/// Removes a global root (no effect for an address never registered).
/// @caller any thread. @raises nothing. @blocks briefly on the roots' lock.
void kest_c_remove_global_root(value* root);
/// Stores @p v into the global root @p root.
/// @caller holds the runtime. @raises nothing. @blocks never.
void kest_c_store_global_root(value* root, value v);
/// @}

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
