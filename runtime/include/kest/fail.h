// Exceptions, callbacks, errors and backtraces.
//
// Raising is a C++ throw of a host-internal type. Every native-to-language
// call (kest_callback_exn, kest_protect) pushes an exception context on the
// domain state's `external_raise` chain and a native link on `c_stack`; a
// raise with no context in the thread is a fatal error naming the exception.
// On return each call checks that the chain holds exactly what it pushed, so
// a thread switch that loses the handler state fails loudly.
#pragma once

#include <cstddef>

#include "kest/value.h"

#pragma GCC visibility push(default)  // the exported API

struct kest_c_stack_link {
  kest_c_stack_link* prev;
  intptr_t stack_sp;  // language-stack depth when the call began
};
struct kest_exn_context {
  kest_exn_context* prev;
  intptr_t trap_sp_off;
};

// Where a raise happened, for backtraces; defaults to the caller's site.
struct kest_site {
  const char* file;
  int line;
  const char* function;
  constexpr kest_site(const char* f = __builtin_FILE(), int l = __builtin_LINE(),
                      const char* fn = __builtin_FUNCTION())
      : file(f), line(l), function(fn) {}
};

// Predefined exception names.
extern const char* const KEST_EXN_FAILURE;           // "Failure"
extern const char* const KEST_EXN_SYSTEM_ERROR;      // "SystemError"
extern const char* const KEST_EXN_INVALID_ARGUMENT;  // "InvalidArgument"
extern const char* const KEST_EXN_OUT_OF_MEMORY;     // "OutOfMemory"
extern const char* const KEST_EXN_STACK_OVERFLOW;    // "StackOverflow"

// An exception value: name and argument (unit for none).
value kest_exception_new(const char* name, value arg);
value kest_exception_name(value exn);  // a string
value kest_exception_arg(value exn);
bool kest_exception_is(value exn, const char* name);

[[noreturn]] void kest_raise(value exn, kest_site site = {});
[[noreturn]] void kest_failwith(const char* msg, kest_site site = {});
[[noreturn]] void kest_invalid_argument(const char* msg, kest_site site = {});
[[noreturn]] void kest_raise_out_of_memory(kest_site site = {});
[[noreturn]] void kest_raise_stack_overflow(kest_site site = {});
// Raises SystemError "context: <system message for rc>" unless rc is 0.
void kest_check_error(int rc, const char* context, kest_site site = {});
// Prints "kest: fatal error: <message>" to standard error and aborts.
[[noreturn]] void kest_fatal_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Callbacks. kest_callback_exn never raises: it returns the closure's result
// or an exception result (test with kest_is_exception_result).
value kest_callback_exn(value clos, value arg);
value kest_callback(value clos, value arg);  // re-raises
constexpr bool kest_is_exception_result(value r) { return (r & 3) == 2; }
constexpr value kest_exception_of_result(value r) { return r & ~(value)3; }
constexpr value kest_make_exception_result(value exn) { return exn | 2; }
// Runs fn(data) with a handler, like a callback of native code.
value kest_protect(value (*fn)(void* data), void* data);

// "Name", "Name(\"text\")", "Name(42)" or "Name(_)"; the caller frees it
// with kest_stat_free.
char* kest_format_exception(value exn);
// Prints the caller's domain's recorded backtrace to standard error.
void kest_print_exception_backtrace(void);
void kest_record_backtrace(int on);  // for the caller's domain

const char* kest_strerror(int err, char* buf, size_t len);
int kest_runtime_warnings_active(void);
void kest_set_runtime_warnings(int on);
// Set by a debugger attached to the program.
extern int kest_debugger_in_use;

#pragma GCC visibility pop
