/* A whole program in C (C11, through kest/native.h only): it starts the
   runtime and the thread library, makes closures of C functions, starts four
   threads that each sum the squares of a quarter of 1..1000 through a closure
   and store the sum in a shared block, joins them, and shows what a thread
   that raises and two misused calls give back. */
#include <stdio.h>
#include <stdlib.h>

#include "kest/native.h"

enum { WORKERS = 4, SHARE = 250 };

/* [guide-begin code] */
/* Language code in C: the square of its argument. */
static int square(value env, value arg, value* result) {
  (void)env;
  intptr_t n = kest_c_int_of_value(arg);
  *result = kest_c_value_of_int(n * n);
  return KEST_C_OK;
}

/* A thread's body. Its environment is a block: the closure of square, the
   block of sums, the thread's index. Values read out of a live block stay
   valid (the collector never moves a block), so they need no root here. */
static int worker(value env, value arg, value* result) {
  (void)arg;
  value sq = kest_c_field(env, 0);
  value sums = kest_c_field(env, 1);
  intptr_t index = kest_c_int_of_value(kest_c_field(env, 2));
  intptr_t sum = 0;
  for (intptr_t i = index * SHARE + 1; i <= (index + 1) * SHARE; i++) {
    value r;
    int status = kest_c_callback(sq, kest_c_value_of_int(i), &r);
    if (status != KEST_C_OK) { /* passed on: this thread raises it */
      *result = r;
      return status;
    }
    sum += kest_c_int_of_value(r);
  }
  kest_c_store_field(sums, (size_t)index, kest_c_value_of_int(sum));
  *result = KEST_C_UNIT;
  return KEST_C_OK;
}

/* A thread's body that raises: its thread ends with the report on standard
   error, and a join of it returns as for any ended thread. */
static int refuse(value env, value arg, value* result) {
  (void)env;
  (void)arg;
  value text;
  int status = kest_c_alloc_string("no work today", 13, &text);
  /* kest_c_exception_new keeps `text` alive across its own allocation. */
  if (status == KEST_C_OK) kest_c_exception_new("Failure", text, result);
  else *result = text; /* OutOfMemory: raised as it is */
  return KEST_C_RAISED;
}
/* [guide-end code] */

static const char* status_name(int status) {
  switch (status) {
    case KEST_C_OK: return "KEST_C_OK";
    case KEST_C_RAISED: return "KEST_C_RAISED";
    case KEST_C_NO_MEMORY: return "KEST_C_NO_MEMORY";
    case KEST_C_INVALID_ARGUMENT: return "KEST_C_INVALID_ARGUMENT";
    case KEST_C_ALREADY_RUNNING: return "KEST_C_ALREADY_RUNNING";
    default: return "?";
  }
}

/* Ends the program when a call that should work did not. */
static void check(int status, const char* what) {
  if (status == KEST_C_OK) return;
  fprintf(stderr, "%s: %s\n", what, status_name(status));
  exit(EXIT_FAILURE);
}

int main(void) {
  /* [guide-begin main] */
  struct kest_c_runtime_params params = {0};
  params.gc_threshold_words = 1; /* collect at every allocation: a value left unrooted fails at once */
  params.gc_check = 1;           /* and its first use names it */
  check(kest_c_runtime_init(&params), "kest_c_runtime_init"); /* this thread holds domain 0's runtime */

  /* Every value kept across an allocation is rooted: one frame of six. */
  value sq = KEST_C_UNIT, sums = KEST_C_UNIT, threads = KEST_C_UNIT;
  value env = KEST_C_UNIT, clos = KEST_C_UNIT, th = KEST_C_UNIT;
  struct kest_root_frame frame = {0};
  value* slots[] = {&sq, &sums, &threads, &env, &clos, &th};
  frame.count = 6;
  for (int i = 0; i < 6; i++) frame.slots[i] = slots[i];
  kest_c_push_roots(&frame);

  check(kest_c_closure(square, KEST_C_UNIT, &sq), "closure");
  check(kest_c_alloc_block(WORKERS, 0, &sums), "sums");
  check(kest_c_alloc_block(WORKERS, 0, &threads), "threads");
  for (intptr_t i = 0; i < WORKERS; i++) {
    check(kest_c_alloc_block(3, 0, &env), "environment");
    kest_c_store_field(env, 0, sq);
    kest_c_store_field(env, 1, sums);
    kest_c_store_field(env, 2, kest_c_value_of_int(i));
    check(kest_c_closure(worker, env, &clos), "closure");
    check(kest_c_thread_create(clos, &th), "kest_c_thread_create"); /* runs once this thread waits */
    kest_c_store_field(threads, (size_t)i, th);
  }
  intptr_t total = 0;
  for (size_t i = 0; i < WORKERS; i++) {
    value exn;
    int status = kest_c_thread_join(kest_c_field(threads, i), &exn); /* gives the runtime up meanwhile */
    if (status != KEST_C_OK) {
      char text[128];
      kest_c_describe_exception(exn, text, sizeof text);
      fprintf(stderr, "join: %s %s\n", status_name(status), text);
      return 1;
    }
    total += kest_c_int_of_value(kest_c_field(sums, i));
  }
  printf("%d threads summed the squares of 1..%d: %ld\n", WORKERS, WORKERS * SHARE, (long)total);

  check(kest_c_closure(refuse, KEST_C_UNIT, &clos), "closure");
  check(kest_c_thread_create(clos, &th), "kest_c_thread_create");
  printf("joining a thread that raised: %s\n", status_name(kest_c_thread_join(th, NULL)));
  printf("joining the integer 7: %s\n", status_name(kest_c_thread_join(kest_c_value_of_int(7), NULL)));
  printf("starting a thread of a block: %s\n", status_name(kest_c_thread_create(sums, &th)));
  printf("starting the runtime again: %s\n", status_name(kest_c_runtime_init(NULL)));
  kest_c_pop_roots(&frame);
  /* [guide-end main] */
  return total == 333833500 ? 0 : 1;
}
