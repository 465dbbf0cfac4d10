/* What the C native thread (native_thread.c) and the C++ program that
   starts it (native_thread.cpp) share. */
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "kest/native.h"

#ifdef __cplusplus
extern "C" {
#endif

struct native_job {
  value closure;     /* a global root: the closure the thread calls */
  value descriptor;  /* a global root: the thread's descriptor, once it registered */
  intptr_t sum;      /* the sum of the closure's results */
  int raised;        /* a call raised */
  pthread_mutex_t lock;
  pthread_cond_t changed;  /* broadcast when `known` is set */
  int known;               /* set once the thread registered or was refused */
  int registered;          /* 1: registered; 0: refused (set with `known`) */
};

/* A job with nothing done yet. */
#define NATIVE_JOB_INIT {KEST_C_UNIT, KEST_C_UNIT, 0, 0, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0}

/* The body of the native thread, for pthread_create with a struct native_job. */
void* native_body(void* job);
/* Waits, outside the runtime, until the thread of `job` registered (1) or
   was refused (0), and returns which. */
int native_wait_until_known(struct native_job* job);

#ifdef __cplusplus
}
#endif
