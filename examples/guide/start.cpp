// Start the runtime, run language code in domain 0, then in a second domain.
#include <cstdio>

#include "kest/kest.h"

// Language code: a C++ function of an environment and an argument.
static value build_list(value env, value) {
  value list = kest_unit;
  kest_local_roots roots(list);  // `list` stays alive across allocations
  for (intptr_t i = kest_int_of_value(env); i > 0; i--) {
    list = kest_alloc_2(0, kest_value_of_int(i), list);  // may collect
    kest_poll();                                         // a safepoint in a long loop
  }
  return list;
}

static intptr_t length(value list) {
  intptr_t n = 0;
  for (; list != kest_unit; list = kest_field(list, 1)) n++;
  return n;
}

int main() {
  kest_runtime_params params = kest_default_params();
  params.gc_threshold_words = 1;  // collect at every allocation: a missed root fails at once
  kest_runtime_init(&params);     // this thread now runs domain 0

  value clos = kest_alloc_closure(build_list, kest_value_of_int(1000));
  value here = kest_unit, domain = kest_unit;
  kest_local_roots roots(clos, here, domain);
  here = kest_callback_exn(clos, kest_unit);  // never raises: a result or an exception result
  if (kest_is_exception_result(here)) {
    char* text = kest_format_exception(kest_exception_of_result(here));
    fprintf(stderr, "build_list raised %s\n", text);
    kest_stat_free(text);
    return 1;
  }
  domain = kest_domain_spawn(clos);            // runs build_list in domain 1, in parallel
  value there = kest_domain_join(domain);      // waits; raises what domain 1 raised
  printf("lists of %ld and %ld cells\n", (long)length(here), (long)length(there));
  return length(here) == 1000 && length(there) == 1000 ? 0 : 1;
}
