// kest-threads: preemptive system threads for kest programs.
//
// The primitives below are called from language code (the thread module),
// with the caller holding its domain's runtime; each takes and returns values.
// The native functions are for embedders and for native threads.
#pragma once

#include <pthread.h>

#include "kest/value.h"

typedef pthread_key_t st_tlskey;

// In each system thread: that thread's record, or null for a thread the
// library does not know.
extern st_tlskey kest_thread_key;

// ---- primitives ---------------------------------------------------------
value kest_thread_initialize(value unit);
value kest_thread_cleanup(value unit);
value kest_thread_new(value clos);
value kest_thread_self(value unit);
value kest_thread_id(value th);
value kest_thread_join(value th);
value kest_thread_yield(value unit);
value kest_thread_uncaught_exception(value exn);
value kest_set_current_thread_name(value name);

// ---- native functions ---------------------------------------------------
// Registers the calling native thread with domain 0 (it is then outside the
// runtime, as in a blocking section); 1 on success, 0 if refused.
int kest_c_thread_register(void);
// Takes the runtime back and removes the calling thread; 0 if it was unknown.
int kest_c_thread_unregister(void);
// The external-interrupt hook the library installs.
void kest_thread_interrupt_hook(void);

struct kest_thread_struct;
typedef kest_thread_struct* kest_thread_t;
void kest_thread_free_info(kest_thread_t th);
