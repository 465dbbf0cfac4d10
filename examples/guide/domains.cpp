// Domains: each runs its own language threads, in parallel with the others;
// a domain's result or exception comes back through its join.
#include <cstdio>

#include "kest/kest.h"
#include "kest/thread.h"

static value count_up(value env, value) {  // env: how far
  intptr_t n = 0;
  for (intptr_t i = 0; i < kest_int_of_value(env); i++) {
    n++;
    kest_poll();
  }
  return kest_value_of_int(n);
}

// [guide-begin domain]
// The first thread of a domain: it starts two threads of its own domain,
// joins one and returns; the domain's stop waits for the other before the
// domain's join returns.
static value domain_main(value env, value) {
  value th = kest::thread::create(kest_alloc_closure(count_up, env));
  kest_local_roots roots(th);
  kest::thread::create(kest_alloc_closure(count_up, env));  // not joined: the stop waits
  kest::thread::join(th);
  return kest_value_of_int(kest::thread::id(th));
}

static value domain_fails(value, value) { kest_failwith("domain gave up"); }

static value join_domain(void* handle) { return kest_domain_join(*(value*)handle); }
// [guide-end domain]

int main() {
  kest_runtime_params params = kest_default_params();
  params.gc_threshold_words = 1;  // collect at every allocation: a missed root fails at once
  kest_runtime_init(&params);

  // [guide-begin spawn]
  kest::thread::init();  // while domain 0 is the only one running
  value one = kest_unit, two = kest_unit;
  kest_local_roots roots(one, two);
  one = kest_domain_spawn(kest_alloc_closure(domain_main, kest_value_of_int(100000)));
  two = kest_domain_spawn(kest_alloc_closure(domain_fails, kest_unit));
  value here = count_up(kest_value_of_int(100000), kest_unit);  // domain 0 runs meanwhile
  value first = kest_domain_join(one);                            // its result
  value second = kest_protect(join_domain, &two);                 // its exception, caught
  // [guide-end spawn]
  bool failed = kest_is_exception_result(second) &&
                kest_exception_is(kest_exception_of_result(second), KEST_EXN_FAILURE);
  printf("domain 0 counted %ld; domain 1's thread %ld ended; the other domain raised: %s\n",
         (long)kest_int_of_value(here), (long)kest_int_of_value(first), failed ? "yes" : "no");
  return kest_int_of_value(here) == 100000 && kest_int_of_value(first) > 0 && failed ? 0 : 1;
}
