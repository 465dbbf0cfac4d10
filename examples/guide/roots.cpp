// Three ways to keep a value alive across allocations: local roots, the
// language stack and global roots.
#include <cstdio>
#include <cstring>

#include "kest/kest.h"

// [guide-begin local]
static value pair_of_strings(const char* a, const char* b) {
  value first = kest_unit, second = kest_unit;
  kest_local_roots roots(first, second);  // names the variables, so later stores count
  first = kest_alloc_string(a);
  second = kest_alloc_string(b);  // may collect: `first` survives it
  return kest_alloc_2(0, first, second);
}
// [guide-end local]

// [guide-begin stack]
// Boxes the numbers 1..n on the language stack, then sums them.
static intptr_t sum_of_boxes(int n) {
  for (int i = 1; i <= n; i++) kest_stack_push(kest_alloc_1(0, kest_value_of_int(i)));
  intptr_t sum = 0;
  for (int i = 1; i <= n; i++) sum += kest_int_of_value(kest_field(kest_stack_pop(), 0));
  return sum;
}
// [guide-end stack]

// [guide-begin store]
// A block of n fields, field i holding a one-field block that boxes i*i.
static value boxed_squares(int n) {
  value block = kest_unit, box = kest_unit;
  kest_local_roots roots(block, box);
  block = kest_alloc(n, 0);  // every field starts as unit
  for (int i = 0; i < n; i++) {
    box = kest_alloc_1(0, kest_value_of_int(i * i));  // may collect: `block` is rooted
    kest_modify(&kest_field(block, i), box);          // the store, through kest_modify
  }
  return block;
}
// [guide-end store]
// [guide-begin global]
static value greeting = kest_unit;  // lives as long as the program

static void remember_greeting() {
  kest_register_global_root(&greeting);  // before the first store of a block
  greeting = pair_of_strings("hello", "world");
}

static void forget_greeting() {
  kest_remove_global_root(&greeting);  // before the variable's storage goes
  greeting = kest_unit;
}
// [guide-end global]

static void churn() {
  for (int i = 0; i < 1000; i++) kest_alloc_3(0, kest_unit, kest_unit, kest_unit);
}

int main() {
  kest_runtime_params params = kest_default_params();
  params.gc_threshold_words = 1;  // collect at every allocation: a missed root fails at once
  kest_runtime_init(&params);

  remember_greeting();
  churn();
  bool kept = strcmp(kest_string_bytes(kest_field(greeting, 0)), "hello") == 0 &&
              strcmp(kest_string_bytes(kest_field(greeting, 1)), "world") == 0;
  forget_greeting();
  intptr_t sum = sum_of_boxes(100);
  value squares = boxed_squares(10);
  kest_local_roots roots(squares);
  churn();
  intptr_t squares_sum = 0;
  for (int i = 0; i < 10; i++) squares_sum += kest_int_of_value(kest_field(kest_field(squares, i), 0));
  printf("global root kept: %s; sum of 100 boxes: %ld; of 10 boxed squares: %ld\n", kept ? "yes" : "no",
         (long)sum, (long)squares_sum);
  return kept && sum == 5050 && squares_sum == 285 ? 0 : 1;
}
