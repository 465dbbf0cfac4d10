// Buffered output channels, and fork.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>

#pragma GCC visibility push(default)  // the exported API

typedef pthread_mutex_t kest_plat_mutex;
void kest_plat_mutex_init(kest_plat_mutex* m);
// Fork child: creates the mutex anew in place (the inherited copy may be held
// by a thread that does not exist in the child); the old one is not destroyed.
void kest_plat_mutex_reinit(kest_plat_mutex* m);

constexpr size_t KEST_CHANNEL_BUFFER = 4096;
struct kest_channel {
  kest_channel* next;  // list of open channels; guarded by the host's list lock
  kest_channel* prev;
  kest_plat_mutex mutex;  // guards everything below
  int fd;
  size_t used;
  char buffer[KEST_CHANNEL_BUFFER];
};
// Head of the list of open channels.
extern kest_channel* kest_all_opened_channels;

// A write that may block gives the runtime up while it waits. Raise
// SystemError when the descriptor refuses.
kest_channel* kest_channel_open_fd(int fd);
void kest_channel_write(kest_channel* ch, const void* data, size_t len);
void kest_channel_write_string(kest_channel* ch, const char* s);
void kest_channel_flush(kest_channel* ch);
// Flushes and unlinks the channel and frees it; the descriptor stays open.
void kest_channel_close(kest_channel* ch);
void kest_flush_all_channels(void);

// Forks the process; allowed only while one domain runs (Failure otherwise).
// In the child the host re-makes its own locks and the domain lock (unheld),
// empties every channel's buffer and forgets recorded signal deliveries
// (both the parent's), restarts the bt thread and runs kest_atfork_hook (default: re-make every
// channel's mutex), which may take the domain lock itself; the forking thread
// holds it afterwards either way. Returns fork's result; SystemError if fork
// fails.
pid_t kest_fork(void);
extern void (*kest_atfork_hook)(void);

#pragma GCC visibility pop
