/// @file
/// Exceptions, callbacks, errors and backtraces.
///
/// Raising is a C++ throw of a host-internal type. Every native-to-language
/// call (kest_callback_exn, kest_protect) pushes an exception context on the
/// domain state's `external_raise` chain and a native link on `c_stack`; a
/// raise with no context in the thread is a fatal error naming the exception.
/// On return each call checks that the chain holds exactly what it pushed, so
/// a thread switch that loses the handler state fails loudly.
#pragma once

#include <cstddef>

#include "kest/value.h"

#pragma GCC visibility push(default)  // the exported API

/// A native-to-language call in progress, chained at the domain state's
/// `c_stack`; pushed and popped by kest_callback_exn and kest_protect.
struct kest_c_stack_link {
  kest_c_stack_link* prev;  ///< the enclosing call, or null
  intptr_t stack_sp;  ///< language-stack depth when the call began
};
/// A handler of native code, chained at the domain state's `external_raise`.
struct kest_exn_context {
  kest_exn_context* prev;  ///< the enclosing handler, or null
  intptr_t trap_sp_off;    ///< the domain state's trap_sp_off when it was pushed
};

/// Where a raise happened, for backtraces; defaults to the caller's site.
struct kest_site {
  const char* file;      ///< source file
  int line;              ///< line in it
  const char* function;  ///< function name
  /// The site of the expression that constructs it (by default, the caller's).
  constexpr kest_site(const char* f = __builtin_FILE(), int l = __builtin_LINE(),
                      const char* fn = __builtin_FUNCTION())
      : file(f), line(l), function(fn) {}
};

/// @name Predefined exception names
/// @{
extern const char* const KEST_EXN_FAILURE;           ///< "Failure"
extern const char* const KEST_EXN_SYSTEM_ERROR;      ///< "SystemError"
extern const char* const KEST_EXN_INVALID_ARGUMENT;  ///< "InvalidArgument"
extern const char* const KEST_EXN_OUT_OF_MEMORY;     ///< "OutOfMemory"
extern const char* const KEST_EXN_STACK_OVERFLOW;    ///< "StackOverflow"
/// @}

/// @name Exception values
/// @{

/// A new exception value named @p name (copied) with argument @p arg (unit
/// for none).
/// @caller holds the runtime.
/// @raises OutOfMemory.
/// @blocks allocates: may take part in a collection.
value kest_exception_new(const char* name, value arg);
/// The name of exception @p exn, a string. @caller holds the runtime.
/// @raises nothing. @blocks never.
value kest_exception_name(value exn);
/// The argument of exception @p exn. @caller holds the runtime.
/// @raises nothing. @blocks never.
value kest_exception_arg(value exn);
/// Whether @p exn is an exception named @p name (false for any other value).
/// @caller holds the runtime. @raises nothing. @blocks never.
bool kest_exception_is(value exn, const char* name);
/// @}

/// @name Raising
/// Each records a backtrace entry at @p site when the domain records them and
/// throws to the innermost handler of the calling thread; none returns.
/// @caller holds the runtime, below a handler (kest_protect, a callback, a
/// domain's or a language thread's start). With no handler in the thread the
/// raise is a fatal error naming the exception.
/// @blocks the exceptions made from a message allocate: they may take part in
/// a collection first.
/// @{

/// Raises @p exn.
[[noreturn]] void kest_raise(value exn, kest_site site = {});
/// Raises Failure with message @p msg.
[[noreturn]] void kest_failwith(const char* msg, kest_site site = {});
/// Raises InvalidArgument with message @p msg.
[[noreturn]] void kest_invalid_argument(const char* msg, kest_site site = {});
/// Raises the preallocated OutOfMemory exception (allocates nothing).
[[noreturn]] void kest_raise_out_of_memory(kest_site site = {});
/// Raises the preallocated StackOverflow exception (allocates nothing).
[[noreturn]] void kest_raise_stack_overflow(kest_site site = {});
/// Raises SystemError "context: <system message for rc>" unless rc is 0, in
/// which case it returns.
void kest_check_error(int rc, const char* context, kest_site site = {});
/// @}

/// Prints "kest: fatal error: <message>" to standard error and aborts.
/// @caller any thread. @raises nothing. @blocks never returns.
[[noreturn]] void kest_fatal_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// @name Callbacks
/// @{

/// Applies closure @p clos to @p arg under a handler. The closure and the
/// argument stay on the language stack, so alive, for the whole call.
/// @return the closure's result, or an exception result (test it with
///   kest_is_exception_result): what the closure raised, StackOverflow when
///   the language stack has no room for the call, OutOfMemory for a
///   std::bad_alloc, and Failure "unexpected C++ exception: <what>" for any
///   other C++ exception thrown through it.
/// @caller holds the runtime; a thread with no language stack is a fatal
/// error. The closure must leave the native call chain, the local-root frames
/// and the language stack as it found them (a fatal error otherwise).
/// @raises never. @blocks as long as the closure does.
value kest_callback_exn(value clos, value arg);
/// As kest_callback_exn, but raises what the closure raised.
/// @caller holds the runtime. @raises what the closure raised.
/// @blocks as long as the closure does.
value kest_callback(value clos, value arg);
/// Whether @p r, a result of kest_callback_exn or kest_protect, is an
/// exception result. Pure: any thread.
constexpr bool kest_is_exception_result(value r) { return (r & 3) == 2; }
/// The exception an exception result @p r carries. Pure: any thread.
constexpr value kest_exception_of_result(value r) { return r & ~(value)3; }
/// The exception result carrying exception @p exn. Pure: any thread.
constexpr value kest_make_exception_result(value exn) { return exn | 2; }
/// Runs fn(data) with a handler, like a callback of native code; what fn
/// raises (or throws) comes back as an exception result as in
/// kest_callback_exn.
/// @caller holds the runtime. @raises never. @blocks as long as fn does.
value kest_protect(value (*fn)(void* data), void* data);
/// @}

/// @name Reports
/// @{

/// "Name", "Name(\"text\")", "Name(42)" or "Name(_)" for exception @p exn
/// ("<not an exception>" for another value); the caller frees it with
/// kest_stat_free. Null when memory runs out.
/// @caller holds the runtime (it reads the heap). @raises never.
/// @blocks never.
char* kest_format_exception(value exn);
/// Prints the caller's domain's recorded backtrace to standard error, or
/// "(no backtrace recorded)".
/// @caller a thread bound to a domain, normally holding its runtime.
/// @raises never. @blocks on standard error only.
void kest_print_exception_backtrace(void);
/// Turns the recording of backtraces on raise on or off for the caller's
/// domain. @caller holds the runtime (outside the runtime it is a fatal
/// error). @raises never. @blocks never.
void kest_record_backtrace(int on);
/// @}

/// @name Messages and warnings
/// @{

/// The system's message for error number @p err, possibly in @p buf (of
/// @p len bytes). @caller any thread. @raises never. @blocks never.
const char* kest_strerror(int err, char* buf, size_t len);
/// Whether runtime warnings are printed: as kest_set_runtime_warnings last
/// set, else the runtime parameter. @caller any thread. @raises never.
/// @blocks never.
int kest_runtime_warnings_active(void);
/// Turns runtime warnings on or off for the whole process.
/// @caller any thread. @raises never. @blocks never.
void kest_set_runtime_warnings(int on);
/// Set (non-zero) by a debugger attached to the program; the thread library
/// then refuses to create threads. Written before any thread starts.
extern int kest_debugger_in_use;
/// @}

#pragma GCC visibility pop
