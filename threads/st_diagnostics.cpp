// The uncaught-exception report and thread naming.
#include "st_stubs.h"

#include <errno.h>
#include <stdio.h>
#include <sys/prctl.h>

#include "st_trace.h"

value kest_thread_uncaught_exception(value exn) {
  // It reads the caller's domain entry: fatal in every build from a thread
  // outside the runtime, or before the library runs.
  check_primitive_caller("Thread.uncaught_exception");
  char* msg = kest_format_exception(exn);
  value descr = caller_entry().active_thread->descr;
  // Formatting allocates; out of memory, the report still names the thread.
  fprintf(stderr, "Thread %d killed on uncaught exception %s\n",
          (int32_t)(kest_field(descr, KEST_DESCR_ID) >> 1), msg ? msg : "<out of memory>");
  kest_stat_free(msg);
  if (kest_state->backtrace_active != 0) kest_print_exception_backtrace();
  fflush(stderr);
  return kest_unit;
}

value kest_set_current_thread_name(value name) {
  check_primitive_caller("Thread.set_name");
  if (!kest_is_block(name) || kest_tag_of(name) != KEST_TAG_STRING) kest_invalid_argument("Thread.set_name: not a string");
  // Kept whole for other threads to read, whatever the OS does with it.
  if (st_event_set_name(threadstatus_event(kest_field(caller_record()->descr, KEST_DESCR_STATUS)),
                        kest_string_bytes(name)) != 0)
    kest_raise_out_of_memory();
  // The kernel keeps at most 15 bytes of the name.
  if (prctl(PR_SET_NAME, kest_string_bytes(name)) == -1) {
    if (kest_runtime_warnings_active() != 0) {
      // The runtime's own warning, prefix and all: tools and people search
      // logs for this text. (The library's newer messages say
      // "[kest-threads]".)
      char buffer[1024];
      const char* text = kest_strerror(errno, buffer, sizeof buffer);
      fprintf(stderr, "[vorn] error while setting thread name: %s\n", text);
      fflush(stderr);
    }
    return kest_unit;
  }
  trace_note_thread_name(kest_string_bytes(name));
  return kest_unit;
}
