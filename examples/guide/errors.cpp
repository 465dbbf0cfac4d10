// Errors: raising, catching, what becomes of a C++ exception, and a thread
// whose exception nobody catches.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "kest/kest.h"
#include "kest/thread.h"

// [guide-begin raise]
static value parse_port(value, value text) {  // text: a string
  char* end;
  long port = strtol(kest_string_bytes(text), &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535) kest_invalid_argument("not a port number");
  return kest_value_of_int(port);
}

static value throw_cpp(value, value) { throw std::runtime_error("disk full"); }

static value raise_own(value, value port) { kest_raise(kest_exception_new("PortInUse", port)); }
// [guide-end raise]

// [guide-begin catch]
// What calling `code` on `arg` did: "returned" or the exception it raised.
static std::string outcome(kest_code code, value arg) {
  value clos = kest_unit;
  kest_local_roots roots(arg, clos);
  clos = kest_alloc_closure(code, kest_unit);
  value r = kest_callback_exn(clos, arg);  // catches every raise, and C++ exceptions too
  if (!kest_is_exception_result(r)) return "returned";
  char* text = kest_format_exception(kest_exception_of_result(r));
  std::string s = text;
  kest_stat_free(text);
  return s;
}
// [guide-end catch]

int main() {
  kest_runtime_params params = kest_default_params();
  params.gc_threshold_words = 1;  // collect at every allocation: a missed root fails at once
  kest_runtime_init(&params);

  struct {
    kest_code code;
    const char* arg;  // a string argument, or null for the number 8080
    const char* expected;
  } cases[] = {
      {parse_port, "8080", "returned"},
      {parse_port, "80x", "InvalidArgument(\"not a port number\")"},
      {throw_cpp, nullptr, "Failure(\"unexpected C++ exception: disk full\")"},
      {raise_own, nullptr, "PortInUse(8080)"},
  };
  bool all_as_expected = true;
  for (const auto& c : cases) {
    value arg = c.arg ? kest_alloc_string(c.arg) : kest_value_of_int(8080);
    std::string got = outcome(c.code, arg);
    printf("%-44s %s\n", got.c_str(), got == c.expected ? "as expected" : "UNEXPECTED");
    all_as_expected &= got == c.expected;
  }

  // [guide-begin thread]
  // Nobody catches it: the thread prints one line on standard error,
  // "Thread 1 killed on uncaught exception PortInUse", and ends.
  value th = kest::thread::create(kest_alloc_closure(raise_own, kest_unit));
  kest_local_roots roots(th);
  kest::thread::join(th);  // wakes as for any other end
  // [guide-end thread]
  return all_as_expected ? 0 : 1;
}
