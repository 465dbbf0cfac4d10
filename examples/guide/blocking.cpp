// A blocking call gives the runtime up, so the domain's other threads run
// while it waits.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kest/kest.h"
#include "kest/thread.h"

// [guide-begin read]
// Reads up to 255 bytes of `fd` into a new string; raises SystemError if
// the read fails.
static value read_string(int fd) {
  char buf[255];
  ssize_t n;
  {
    kest_blocking_section outside;  // the runtime is given up here...
    do {
      n = read(fd, buf, sizeof buf);  // only C data in here: no value, no kest_ call
    } while (n < 0 && errno == EINTR);
  }  // ...and taken back here; errno is what read left
  if (n < 0) kest_check_error(errno, "read_string");
  return kest_alloc_string_len(buf, (uintptr_t)n);
}
// [guide-end read]

static int pipe_ends[2];
static bool got_it = false;  // written by the reader, read after the join

static value reader(value, value) {
  value text = read_string(pipe_ends[0]);
  got_it = strcmp(kest_string_bytes(text), "ping") == 0;
  return kest_unit;
}

int main() {
  kest_runtime_params params = kest_default_params();
  params.gc_threshold_words = 1;  // collect at every allocation: a missed root fails at once
  kest_runtime_init(&params);
  if (pipe(pipe_ends) != 0) return 1;

  value th = kest::thread::create(kest_alloc_closure(reader, kest_unit));
  kest_local_roots roots(th);
  // The reader waits in read() outside the runtime, so this thread keeps it
  // and runs on; the write lets the reader go.
  for (int i = 0; i < 1000; i++) kest_alloc_2(0, kest_unit, kest_unit);
  if (write(pipe_ends[1], "ping", 4) != 4) return 1;
  kest::thread::join(th);
  printf("the reader got %s\n", got_it ? "ping" : "something else");
  return got_it ? 0 : 1;
}
