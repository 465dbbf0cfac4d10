/// @file
/// Per-thread resources: language stacks, signal stacks, register spill
/// buckets, backtrace buffers and memory-profiler thread states.
///
/// "Make" calls may fail and return null; "free" calls accept null.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kest/domain.h"
#include "kest/value.h"

#pragma GCC visibility push(default)  // the exported API

// ---- language stacks ----------------------------------------------------
/// A language stack. Slots [0, sp) are live values; the collector scans them.
/// Calls through the host push their closure and argument here for the
/// duration of the call.
struct kest_stack {
  value* slots;    ///< wsize slots
  intptr_t wsize;  ///< capacity in words
  intptr_t sp;     ///< live slots
};
/// Words of a new thread's language stack (the runtime parameter).
/// @caller any thread. @raises nothing. @blocks never.
uintptr_t kest_get_init_stack_wsize(void);
/// A new, empty language stack of @p wsize words; null when memory runs out.
/// @caller any thread. @raises nothing. @blocks never.
kest_stack* kest_alloc_main_stack(uintptr_t wsize);
/// Frees a stack from kest_alloc_main_stack; accepts null.
/// @caller any thread; the stack is nobody's any more. @raises nothing.
/// @blocks never.
void kest_free_stack(kest_stack* stack);
/// @name The running thread's language stack
/// @caller holds the runtime. @blocks never.
/// @{

/// Pushes @p v. @raises StackOverflow when the stack is full.
void kest_stack_push(value v);
/// Pops the top slot. @raises nothing (popping an empty stack is a fatal
/// error).
value kest_stack_pop(void);
/// The @p i-th slot from the top (0 is the top). @raises nothing (a slot that
/// is not live is a fatal error).
value& kest_stack_peek(intptr_t i);
/// @}

// ---- signal stacks ------------------------------------------------------
/// Makes an alternate signal stack and installs it for the calling thread;
/// null when memory runs out.
/// @caller any thread. @raises nothing. @blocks never.
void* kest_init_signal_stack(void);
/// Uninstalls it if it is the calling thread's, and frees it; accepts null.
/// @caller any thread. @raises nothing. @blocks never.
void kest_free_signal_stack(void* stack);

// ---- register spill area ------------------------------------------------
/// The running thread's KEST_GC_REGS_SLOTS spill registers, scanned by the
/// collector; made (in a bucket of the thread's chain) on first use.
/// @caller holds the runtime. @raises OutOfMemory. @blocks never.
value* kest_gc_regs_area(void);
/// Frees a chain of spill buckets; accepts null.
/// @caller any thread; nobody uses the chain any more. @raises nothing.
/// @blocks never.
void kest_free_gc_regs_buckets(value* buckets);

// ---- backtrace buffers --------------------------------------------------
/// Entries a backtrace buffer holds.
constexpr int KEST_BACKTRACE_SLOTS = 64;
/// One entry of a backtrace: where a raise (or re-raise) happened.
struct kest_backtrace_slot {
  const char* function;  ///< function name
  const char* file;      ///< source file
  int line;              ///< line in it
};
/// Frees a backtrace buffer; accepts null.
/// @caller any thread; nobody uses the buffer any more. @raises nothing.
/// @blocks never.
void kest_free_backtrace_buffer(kest_backtrace_slot* buffer);

// ---- memory-profiler thread states --------------------------------------
/// @name Memory-profiler thread states
/// Words allocated are attributed to the domain's current profiler state.
/// Being told which state is current is the host's view of thread switches: it
/// counts them and can keep a bounded trace of (time, thread serial).
/// @{
struct kest_memprof_thread;
/// A new state for a thread of @p state's domain; null when memory runs out.
/// @caller holds that domain's runtime. @raises nothing. @blocks never.
kest_memprof_thread* kest_memprof_new_thread(kest_domain_state* state);
/// The state the domain's first thread was made with (made on first use;
/// null if memory runs out then).
/// @caller holds that domain's runtime. @raises nothing. @blocks never.
kest_memprof_thread* kest_memprof_main_thread(kest_domain_state* state);
/// Makes @p t the caller's domain's current state: a thread switch, counted
/// and traced. @caller holds the runtime. @raises nothing.
/// @blocks briefly on the domain's trace lock while a trace is on.
void kest_memprof_enter_thread(kest_memprof_thread* t);
/// Frees a state; accepts null. If it was current, the domain has no current
/// state until the next kest_memprof_enter_thread.
/// @caller holds the runtime of its domain. @raises nothing. @blocks never.
void kest_memprof_delete_thread(kest_memprof_thread* t);
/// Words allocated under @p t (0 for null).
/// @caller any thread. @raises nothing. @blocks never.
uint64_t kest_memprof_words(const kest_memprof_thread* t);
/// A number unique in the process, for traces (0 for null).
/// @caller any thread. @raises nothing. @blocks never.
uint64_t kest_memprof_serial(const kest_memprof_thread* t);
/// The calling thread's domain's current state (null if none).
/// @caller any thread. @raises nothing. @blocks never.
kest_memprof_thread* kest_memprof_current(void);
/// @}

/// One recorded thread switch.
struct kest_switch_event {
  uint64_t time_ns;        ///< CLOCK_MONOTONIC
  uint64_t thread_serial;  ///< kest_memprof_serial of the state entered
};
/// Switches recorded in domain @p domain so far (0 for a slot that does not
/// exist). @caller any thread. @raises nothing. @blocks never.
uint64_t kest_switch_count(int domain);
/// Starts (or restarts, emptied) the caller's domain's trace, keeping at most
/// @p capacity events; 0 stops it.
/// @caller holds the runtime. @raises OutOfMemory (the old trace is kept).
/// @blocks briefly on the domain's trace lock.
void kest_switch_trace_start(size_t capacity);
/// Copies up to @p max recorded events of @p domain, oldest first; returns
/// the count. @caller any thread. @raises nothing.
/// @blocks briefly on the domain's trace lock.
size_t kest_switch_trace_read(int domain, kest_switch_event* out, size_t max);

#pragma GCC visibility pop
