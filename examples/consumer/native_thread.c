/* A native thread written in C, known to the runtime only while it is
   registered. Everything it calls has C linkage. */
#include <pthread.h>
#include <stddef.h>

#include "kest/threads.h"

struct native_result {
  int registered;  /* first kest_c_thread_register */
  int again;       /* a second one, refused while registered */
  int unregistered;
};

static void* native_main(void* arg) {
  struct native_result* r = (struct native_result*)arg;
  r->registered = kest_c_thread_register();
  r->again = kest_c_thread_register();
  r->unregistered = kest_c_thread_unregister();
  return NULL;
}

/* Runs one native thread to its end. The caller must be outside the
   runtime: registration waits for domain 0's runtime. */
int consumer_native_thread_round_trip(void) {
  struct native_result r = {0, 0, 0};
  pthread_t t;
  if (pthread_create(&t, NULL, native_main, &r) != 0) return 0;
  pthread_join(t, NULL);
  return r.registered == 1 && r.again == 0 && r.unregistered == 1;
}
