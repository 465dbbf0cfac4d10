// The fault switch: tests make a chosen "make" operation of the runtime fail.
//
// kest_fault_inject(site, n) makes the n-th next call of that site's make
// operation, made by the calling system thread, fail as if the system had run
// out of memory (stat allocators and the stack, profiler and signal-stack
// makers return null; heap allocation raises out-of-memory; a thread start
// fails with EAGAIN; the global-root table throws std::bad_alloc). The switch is per thread so that background threads of
// the runtime cannot consume it.
#pragma once

// Exported from the runtime's objects so that tests reach the switch through
// the test build of the runtime (kestrt_testing); the installed library
// makes these names local (kestrt.map).
#pragma GCC visibility push(default)

enum kest_fault_site {
  KEST_FAULT_STAT_ALLOC,     // kest_stat_alloc, _noexc, kest_stat_calloc_noexc
  KEST_FAULT_STACK,          // kest_alloc_main_stack
  KEST_FAULT_MEMPROF,        // kest_memprof_new_thread
  KEST_FAULT_SIGNAL_STACK,   // kest_init_signal_stack
  KEST_FAULT_HEAP,           // every heap allocation
  KEST_FAULT_THREAD,         // each system thread kest_domain_spawn starts: domain's, then bt
  KEST_FAULT_GLOBAL_ROOT,    // growth of the global-root table (std::bad_alloc)
  KEST_FAULT_SITE_COUNT
};

void kest_fault_inject(kest_fault_site site, unsigned nth);
void kest_fault_clear(void);
// True when this call of `site` must fail; consumes the armed count.
bool kest_fault_hit(kest_fault_site site);

#pragma GCC visibility pop
