// Language stacks, signal stacks, register spill buckets, backtrace buffers.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "internal.h"

// ---- language stacks ----------------------------------------------------

uintptr_t kest_get_init_stack_wsize(void) { return kest_params->init_stack_wsize; }

// Header and slots share one malloc block, with the slots starting right after the header, so a
// single free releases both. The slots are left uninitialised: only those below sp hold values.
kest_stack* kest_alloc_main_stack(uintptr_t wsize) {
  if (kest_fault_hit(KEST_FAULT_STACK)) return nullptr;
  auto* s = (kest_stack*)malloc(sizeof(kest_stack) + wsize * sizeof(value));
  if (!s) return nullptr;
  s->slots = (value*)(s + 1);
  s->wsize = (intptr_t)wsize;
  s->sp = 0;
  return s;
}

void kest_free_stack(kest_stack* stack) { free(stack); }

void kest_stack_push(value v) {
  kest_stack* s = state_of_holder("kest_stack_push")->current_stack;
  if (s->sp >= s->wsize) kest_raise_stack_overflow();
  // sp is both the number of live slots and the index of the next free one, so a stack is full
  // when sp equals wsize.
  s->slots[s->sp++] = v;
}

value kest_stack_pop(void) {
  kest_stack* s = state_of_holder("kest_stack_pop")->current_stack;
  if (s->sp <= 0) kest_fatal_error("kest_stack_pop: language stack underflow");
  return s->slots[--s->sp];
}

// Counts from the top: with sp at 3, i = 0 gives slots[2] and i = 2 gives slots[0]. The result
// refers to the slot itself, so assigning to it changes the stack.
value& kest_stack_peek(intptr_t i) {
  kest_stack* s = state_of_holder("kest_stack_peek")->current_stack;
  if (i < 0 || i >= s->sp) kest_fatal_error("kest_stack_peek: slot %ld is not live", (long)i);
  return s->slots[s->sp - 1 - i];
}

// ---- signal stacks ------------------------------------------------------

namespace {
constexpr size_t SIGNAL_STACK_BYTES = 32 * 1024;
}

void* kest_init_signal_stack(void) {
  if (kest_fault_hit(KEST_FAULT_SIGNAL_STACK)) return nullptr;
  void* mem = malloc(SIGNAL_STACK_BYTES);
  if (!mem) return nullptr;
  stack_t ss;
  ss.ss_sp = mem;
  ss.ss_size = SIGNAL_STACK_BYTES;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) != 0) {
    free(mem);
    return nullptr;
  }
  return mem;
}

void kest_free_signal_stack(void* stack) {
  if (!stack) return;
  stack_t cur;
  // An alternate signal stack belongs to one system thread, so it is switched off only if the
  // calling thread has this one installed. That must precede the free, or a later signal could run
  // on freed memory.
  if (sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == stack) {
    stack_t off;
    memset(&off, 0, sizeof off);
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
  free(stack);
}

// ---- register spill buckets ---------------------------------------------
// A bucket is [next bucket (raw pointer), KEST_GC_REGS_SLOTS values].

value* kest_gc_regs_area(void) {
  kest_domain_state* st = state_of_holder("kest_gc_regs_area");
  if (!st->gc_regs) {
    if (!st->gc_regs_buckets) {
      auto* b = (value*)kest_stat_alloc((1 + KEST_GC_REGS_SLOTS) * sizeof(value));
      // A zero link ends the chain that kest_free_gc_regs_buckets walks.
      b[0] = 0;
      for (int i = 1; i <= KEST_GC_REGS_SLOTS; i++) b[i] = kest_unit;
      st->gc_regs_buckets = b;
    }
    // Skips the link word, so the area's index 0 is the bucket's word 1.
    st->gc_regs = st->gc_regs_buckets + 1;
  }
  return st->gc_regs;
}

void kest_free_gc_regs_buckets(value* buckets) {
  while (buckets) {
    // Read the link before its bucket is freed.
    auto* next = (value*)buckets[0];
    kest_stat_free(buckets);
    buckets = next;
  }
}

// ---- backtrace buffers --------------------------------------------------

void kest_free_backtrace_buffer(kest_backtrace_slot* buffer) { kest_stat_free(buffer); }
