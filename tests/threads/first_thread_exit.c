/* A C program whose main ends with pthread_exit, so that its threads finish
   their work: the process ends with the library's last thread, exit status
   0, whether main left holding the runtime ("holding") or outside it
   ("outside"), and a thread that joins main returns once main has ended
   ("joined"). The runtime's own threads block every signal and never end:
   were they to keep the process alive, a plain thread ends it with status 3
   after a while. "helper": the runtime starts in a thread of the program
   that returns once its threads run; main goes on, and ends the process. */
#define _DEFAULT_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kest/native.h"
#include "kest/threads.h"

static void* give_up(void* arg) {
  (void)arg;
  sleep(30);
  fprintf(stderr, "the process outlived its threads\n");
  _exit(3);
}

/* Takes turns with the other workers, in and out of the runtime. */
static int work(value env, value arg, value* result) {
  (void)env;
  (void)arg;
  for (int i = 0; i < 20; i++) {
    kest_thread_yield(KEST_C_UNIT);
    kest_c_enter_blocking_section();
    usleep(1000);
    kest_c_leave_blocking_section();
  }
  *result = KEST_C_UNIT;
  return KEST_C_OK;
}

/* Joins main, the descriptor in its environment, then reads it ended. */
static int join_main(value env, value arg, value* result) {
  (void)arg;
  value exn = KEST_C_UNIT;
  if (kest_c_thread_join(env, &exn) != KEST_C_OK) _exit(4);
  kest_thread_state_info info;
  if (kest_thread_get_state(env, &info) != 0 || info.state != KEST_THREAD_STATE_ENDED) _exit(5);
  *result = KEST_C_UNIT;
  return KEST_C_OK;
}

/* Starts the runtime and three threads that work. */
static int start(void) {
  if (kest_c_runtime_init(NULL) != KEST_C_OK) return 2;
  for (int i = 0; i < 3; i++) {
    value clos, th;
    if (kest_c_closure(work, KEST_C_UNIT, &clos) != KEST_C_OK || kest_c_thread_create(clos, &th) != KEST_C_OK)
      return 2;
  }
  return 0;
}

static void* start_and_return(void* arg) {
  (void)arg;
  if (start() != 0) _exit(2);
  kest_c_enter_blocking_section();
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  pthread_t watchdog;
  pthread_create(&watchdog, NULL, give_up, NULL);
  pthread_detach(watchdog);
  if (strcmp(argv[1], "helper") == 0) {
    pthread_t helper;
    pthread_create(&helper, NULL, start_and_return, NULL);
    pthread_join(helper, NULL);
    usleep(300 * 1000); /* the workers end meanwhile: that is not the process's end */
    printf("main goes on\n");
    return 0;
  }
  if (start() != 0) return 2;
  if (strcmp(argv[1], "joined") == 0) {
    value clos, th;
    if (kest_c_closure(join_main, kest_thread_self(KEST_C_UNIT), &clos) != KEST_C_OK ||
        kest_c_thread_create(clos, &th) != KEST_C_OK)
      return 2;
  }
  if (strcmp(argv[1], "outside") == 0) kest_c_enter_blocking_section();
  pthread_exit(NULL);
}
