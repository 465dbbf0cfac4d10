/* A native thread written in C: it registers with the runtime, takes domain
   0's runtime, calls a closure ten times, gives the runtime up and
   unregisters. Compiled as C11. */
#include "native_thread.h"

#include <stdio.h>

static void announce(struct native_job* job, int registered) {
  pthread_mutex_lock(&job->lock);
  job->registered = registered;
  job->known = 1;
  pthread_cond_broadcast(&job->changed);
  pthread_mutex_unlock(&job->lock);
}

int native_wait_until_known(struct native_job* job) {
  pthread_mutex_lock(&job->lock);
  while (!job->known) pthread_cond_wait(&job->changed, &job->lock);
  int registered = job->registered;
  pthread_mutex_unlock(&job->lock);
  return registered;
}

/* [guide-begin native] */
void* native_body(void* arg) {
  struct native_job* job = arg;
  if (kest_c_thread_register() != 1) { /* now known, and outside the runtime */
    announce(job, 0);                   /* refused: nothing to undo */
    return NULL;
  }
  kest_c_leave_blocking_section(); /* wait for domain 0's runtime and take it */
  /* Published where a language thread can join it: a global root. */
  kest_c_store_global_root(&job->descriptor, kest_thread_self(KEST_C_UNIT));
  announce(job, 1);
  for (intptr_t i = 1; i <= 10; i++) {
    value result;
    /* Nothing unwinds through C: a raise comes back as KEST_C_RAISED. */
    if (kest_c_callback(job->closure, kest_c_value_of_int(i), &result) != KEST_C_OK) {
      char text[128];
      kest_c_describe_exception(result, text, sizeof text);
      fprintf(stderr, "call %ld raised %s\n", (long)i, text);
      job->raised = 1;
      break;
    }
    job->sum += kest_c_int_of_value(result);
  }
  kest_c_enter_blocking_section(); /* give the runtime up: never raises */
  kest_c_thread_unregister();      /* returns 1: gone from the runtime; joiners wake */
  return NULL;
}
/* [guide-end native] */
