// Per-thread resources: language stacks, signal stacks, register spill
// buckets, backtrace buffers and memory-profiler thread states.
//
// "Make" calls may fail and return null; "free" calls accept null.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kest/domain.h"
#include "kest/value.h"

#pragma GCC visibility push(default)  // the exported API

// ---- language stacks ----------------------------------------------------
// Slots [0, sp) are live values; the collector scans them. Calls through the
// host push their closure and argument here for the duration of the call.
struct kest_stack {
  value* slots;
  intptr_t wsize;
  intptr_t sp;
};
uintptr_t kest_get_init_stack_wsize(void);
kest_stack* kest_alloc_main_stack(uintptr_t wsize);
void kest_free_stack(kest_stack* stack);
// On the running thread's stack. Push raises StackOverflow when it is full.
void kest_stack_push(value v);
value kest_stack_pop(void);
// i-th slot from the top (0 is the top).
value& kest_stack_peek(intptr_t i);

// ---- signal stacks ------------------------------------------------------
// Makes an alternate signal stack and installs it for the calling thread.
void* kest_init_signal_stack(void);
// Uninstalls it if it is the calling thread's, and frees it.
void kest_free_signal_stack(void* stack);

// ---- register spill area ------------------------------------------------
// The running thread's KEST_GC_REGS_SLOTS spill registers, scanned by the
// collector; made (in a bucket of the thread's chain) on first use. Raises
// out-of-memory.
value* kest_gc_regs_area(void);
void kest_free_gc_regs_buckets(value* buckets);

// ---- backtrace buffers --------------------------------------------------
constexpr int KEST_BACKTRACE_SLOTS = 64;
struct kest_backtrace_slot {
  const char* function;
  const char* file;
  int line;
};
void kest_free_backtrace_buffer(kest_backtrace_slot* buffer);

// ---- memory-profiler thread states --------------------------------------
// Words allocated are attributed to the domain's current profiler state.
// Being told which state is current is the host's view of thread switches: it
// counts them and can keep a bounded trace of (time, thread serial).
struct kest_memprof_thread;
kest_memprof_thread* kest_memprof_new_thread(kest_domain_state* state);
// The state the domain's first thread was made with.
kest_memprof_thread* kest_memprof_main_thread(kest_domain_state* state);
void kest_memprof_enter_thread(kest_memprof_thread* t);
void kest_memprof_delete_thread(kest_memprof_thread* t);
uint64_t kest_memprof_words(const kest_memprof_thread* t);
// A number unique in the process, for traces.
uint64_t kest_memprof_serial(const kest_memprof_thread* t);
// The calling thread's domain's current state (null if none).
kest_memprof_thread* kest_memprof_current(void);

struct kest_switch_event {
  uint64_t time_ns;        // CLOCK_MONOTONIC
  uint64_t thread_serial;  // kest_memprof_serial of the state entered
};
// Switches recorded in domain `domain` so far.
uint64_t kest_switch_count(int domain);
// Starts (or restarts, emptied) the caller's domain's trace, keeping at most
// `capacity` events; 0 stops it.
void kest_switch_trace_start(size_t capacity);
// Copies up to `max` recorded events of `domain`, oldest first; returns the count.
size_t kest_switch_trace_read(int domain, kest_switch_event* out, size_t max);

#pragma GCC visibility pop
