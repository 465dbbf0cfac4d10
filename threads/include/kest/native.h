/// @file
/// The runtime from C: what a program, a native thread and a C extension
/// need, with C linkage. This header compiles as C (C11) and as C++;
/// kest/kest.h and the other host headers are C++ only.
///
/// A C program starts the runtime and the thread library with
/// kest_c_runtime_init, makes closures of C functions (kest_c_closure),
/// blocks and exceptions, and starts and joins threads. A native thread
/// registers (kest_c_thread_register, kest/threads.h), takes the runtime with
/// kest_c_leave_blocking_section, works, gives the runtime up with
/// kest_c_enter_blocking_section and unregisters. Nothing here unwinds
/// through C: a call that can raise catches what is raised and returns a
/// status, with the exception in an out-parameter, as the host's protected
/// call does.
///
/// Every call but the runtime's start, the pure conversions and the global
/// roots' registration needs the caller to hold its domain's runtime
/// (kest_c_leave_blocking_section needs it not to); a call from any other
/// thread is a fatal error naming the call and the rule, and so is a null
/// out-parameter or address, a value of the wrong kind where the call reads
/// it (a closure, a string, a block of values) and a field index past a
/// block's end. A value the call only passes on, where the C++ form raises
/// for the wrong kind (a thread's closure, a descriptor to join), is refused
/// with KEST_C_INVALID_ARGUMENT instead.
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
  /// An argument of the wrong kind (not a closure, not a thread descriptor)
  /// or out of its range; nothing changed.
  KEST_C_INVALID_ARGUMENT = 3,
  KEST_C_ALREADY_RUNNING = 4,  ///< kest_c_runtime_init: the runtime runs already; nothing changed
};

/// The unit value, as kest_thread_self and other primitives take it.
#define KEST_C_UNIT ((value)1)

/// @name Starting the runtime
/// @{

/// What a C program chooses at start-up. Zero in every field asks for the
/// defaults, so `struct kest_c_runtime_params p = {0};` is a start.
struct kest_c_runtime_params {
  /// Words a domain allocates before it collects; 0 for the default (2^20).
  /// 1 collects at every allocation, so that a value left unrooted fails at
  /// once (with gc_check, at its first use).
  size_t gc_threshold_words;
  /// Non-zero: the heap checking mode (a use of a block the collector freed
  /// is a fatal error naming the access). KEST_GC_CHECK=1 (or 0) in the
  /// environment decides over it.
  int gc_check;
  /// Non-zero: print runtime warnings. KEST_RUNTIME_WARNINGS=1 (or 0) in the
  /// environment decides over it.
  int runtime_warnings;
  /// The switch interval in milliseconds, 1 to 1000; 0 for the default
  /// (KEST_THREAD_TICK_MS from the environment, or 50).
  int switch_interval_msec;
};

/// Starts the runtime and the thread library in the calling thread, which
/// becomes domain 0's first thread and holds its runtime on return (thread
/// number 0): as kest_runtime_init followed by kest_thread_initialize.
/// @param params null for the defaults; read during the call only.
/// @return KEST_C_OK; KEST_C_ALREADY_RUNNING when the runtime runs already;
///   KEST_C_INVALID_ARGUMENT when switch_interval_msec is outside 0..1000
///   (nothing is started then); KEST_C_NO_MEMORY when the runtime started
///   but the thread library could not be set up (its first thread operation,
///   kest_c_thread_create, tries again). Memory running out for the runtime
///   itself is a fatal error.
/// @caller one system thread, before any other call of the runtime.
/// @raises nothing. @blocks never.
int kest_c_runtime_init(const struct kest_c_runtime_params* params);
/// @}

/// @name Blocking sections
/// @{

/// Gives the runtime up, as kest_enter_blocking_section_no_pending does:
/// pending signal handlers are not run here (so nothing is raised); they run
/// at the next safepoint of a thread that runs them (domain 0's first
/// thread, unless kest_set_signal_delivery chose any thread). Call kest_c_poll
/// first to run them in this thread, if it is that thread.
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
/// A value that is no exception is named nothing; a null @p name is a fatal
/// error naming the call.
/// @return 1 or 0. @caller holds the runtime. @raises nothing. @blocks never.
int kest_c_exception_is(value exn, const char* name);
/// Writes exception @p exn as the host renders it ("Failure(\"text\")") into
/// @p buffer, truncated to @p size bytes with its terminating zero.
/// @return the rendering's whole length (without the zero), as snprintf
///   does; 0 when there is no memory to render it (then @p buffer holds "").
/// @caller holds the runtime. @raises nothing. @blocks never.
size_t kest_c_describe_exception(value exn, char* buffer, size_t size);
/// @}

/// @name Language code written in C
/// @{

/// A C function as language code: called with the closure's environment and
/// the call's argument, holding the runtime (both stay alive for the call).
/// It returns KEST_C_OK with its result in @p result, or KEST_C_RAISED with
/// an exception there (kest_c_exception_new, or one a call returned), which
/// is then raised to the closure's caller as any exception. Any other
/// status, KEST_C_RAISED with a value that is no exception, or a return
/// without the runtime (a blocking section entered and not left) is a fatal
/// error naming kest_c_closure.
typedef int (*kest_c_function)(value env, value arg, value* result);

/// Makes a closure whose call runs @p fn with @p env.
/// @param out set to the closure (KEST_C_OK) or to OutOfMemory
///   (KEST_C_RAISED).
/// @return KEST_C_OK, or KEST_C_RAISED.
/// @caller holds the runtime; @p env is rooted across the call.
/// @raises nothing. @blocks is a safepoint for collections.
int kest_c_closure(kest_c_function fn, value env, value* out);

/// Makes an exception named @p name (copied) with argument @p arg
/// (KEST_C_UNIT for none), to return from a kest_c_function or pass on.
/// @param out set to the exception (KEST_C_OK) or to OutOfMemory
///   (KEST_C_RAISED).
/// @return KEST_C_OK, or KEST_C_RAISED.
/// @caller holds the runtime; @p arg is rooted across the call.
/// @raises nothing. @blocks is a safepoint for collections.
int kest_c_exception_new(const char* name, value arg, value* out);
/// @}

/// @name Blocks
/// Blocks whose fields are all values, tagged 0 to KEST_C_MAX_TAG.
/// @{

/// The last tag of a block whose fields are all values.
#define KEST_C_MAX_TAG 239

/// Makes a block of @p fields fields (each KEST_C_UNIT) tagged @p tag. A tag
/// above KEST_C_MAX_TAG is a fatal error naming the call.
/// @param out set to the block (KEST_C_OK) or to OutOfMemory (KEST_C_RAISED).
/// @return KEST_C_OK, or KEST_C_RAISED.
/// @caller holds the runtime; every value it keeps across the call is rooted.
/// @raises nothing. @blocks is a safepoint for collections.
int kest_c_alloc_block(size_t fields, unsigned tag, value* out);

/// Field @p index of @p block: a block of values (tagged 0 to
/// KEST_C_MAX_TAG) or an exception (field 0 its name, 1 its argument). Any
/// other value, or an index past the block's end, is a fatal error naming
/// the call.
/// @caller holds the runtime, @p block alive. @raises nothing. @blocks never.
value kest_c_field(value block, size_t index);

/// Stores @p v into field @p index of @p block, a block tagged 0 to
/// KEST_C_MAX_TAG; any other value, a thread descriptor (its fields are the
/// thread library's), or an index past its end, is a fatal error naming the
/// call.
/// @caller holds the runtime, @p block alive. @raises nothing. @blocks never.
void kest_c_store_field(value block, size_t index, value v);
/// @}

/// @name Threads
/// @{

/// Starts a language thread of the caller's domain that calls @p clos with
/// unit (starting the thread library first if it does not run). A closure
/// that raises ends its thread with the report "Thread N killed on uncaught
/// exception E" on standard error. The new thread runs once the caller
/// gives the runtime up (a blocking section, a join, a yield, the tick).
/// @param out set to the new thread's descriptor (KEST_C_OK), or to what was
///   raised (KEST_C_RAISED: SystemError "Thread.create: ..." when a system
///   thread cannot be started, OutOfMemory, Failure when several domains run
///   and the library was not started yet).
/// @return KEST_C_OK, KEST_C_RAISED, or KEST_C_INVALID_ARGUMENT when @p clos
///   is not a closure (nothing is started; @p out untouched).
/// @caller holds the runtime; @p clos is rooted across the call.
/// @raises nothing. @blocks is a safepoint for collections.
int kest_c_thread_create(value clos, value* out);

/// Waits for the thread of descriptor @p th to end (at once if it has), as
/// kest_thread_join does, giving the runtime up meanwhile.
/// @param exn set to what the wait raised when the result is KEST_C_RAISED
///   (may be null): Failure "Thread.join: a thread cannot join itself", an
///   interrupt of the caller, what a signal handler raised.
/// @return KEST_C_OK once the thread has ended (however it ended);
///   KEST_C_RAISED; KEST_C_INVALID_ARGUMENT when @p th is not a thread
///   descriptor (nothing waited for).
/// @caller holds the runtime; @p th stays alive for the call.
/// @raises nothing. @blocks until the thread ends.
int kest_c_thread_join(value th, value* exn);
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
/// `count` (1 to KEST_ROOT_SLOTS) and the addresses in `slots` first (a null
/// address among the first `count` is a fatal error naming the call and the
/// slot, here rather than in the collector's scan; so is a push of the
/// innermost frame again).
/// @caller holds the runtime; @p frame lives until it is popped, and is
/// popped before the thread gives the runtime up.
/// @raises nothing. @blocks never.
void kest_c_push_roots(struct kest_root_frame* frame);
/// Pops @p frame. A fatal error unless it is the innermost frame (a null
/// @p frame is one too).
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
/// Stores @p v into the global root @p root (a null @p root is a fatal
/// error naming the call).
/// @caller holds the runtime. @raises nothing. @blocks never.
void kest_c_store_global_root(value* root, value v);
/// @}

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
