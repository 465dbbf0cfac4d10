/// @file
/// Buffered output channels, and fork.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>

#include "kest/lock_annotations.h"

#pragma GCC visibility push(default)  // the exported API

/// The host's mutex type, for locks a fork child must re-make.
typedef pthread_mutex_t KEST_CAPABILITY("mutex") kest_plat_mutex;
/// Makes mutex @p m. @caller any thread. @raises nothing. @blocks never.
void kest_plat_mutex_init(kest_plat_mutex* m);
/// Fork child: creates the mutex anew in place (the inherited copy may be held
/// by a thread that does not exist in the child); the old one is not destroyed.
/// @caller the forking thread, in the child. @raises nothing. @blocks never.
void kest_plat_mutex_reinit(kest_plat_mutex* m);

/// Bytes a channel buffers before it writes.
constexpr size_t KEST_CHANNEL_BUFFER = 4096;
/// A buffered output channel over a file descriptor. Any thread of any domain
/// may write to it: its mutex orders the writers.
struct kest_channel {
  kest_channel* next;  ///< list of open channels; guarded by the host's list lock
  kest_channel* prev;  ///< the other way; guarded by the host's list lock
  kest_plat_mutex mutex;  ///< guards everything below
  int fd;                 ///< the descriptor written to (never closed here)
  size_t used KEST_GUARDED_BY(mutex);  ///< bytes waiting in buffer
  char buffer[KEST_CHANNEL_BUFFER] KEST_GUARDED_BY(mutex);  ///< bytes not yet written
};
/// Head of the list of open channels (guarded by the host's list lock).
extern kest_channel* kest_all_opened_channels;

/// @name Channels
/// A thread that holds the runtime and finds a channel's lock (or the list
/// lock) taken gives the runtime up while it waits for it, so a writer blocked
/// on a slow descriptor never stalls the domain's other threads or a
/// collection. A thread outside the runtime may use channels too.
/// @{

/// Opens a channel on descriptor @p fd and links it into the list of open
/// channels. @caller holds the runtime. @raises OutOfMemory.
/// @blocks for the list lock (giving the runtime up if it is taken).
kest_channel* kest_channel_open_fd(int fd);
/// Appends @p len bytes, writing the buffer out whenever it fills.
/// @caller any thread. @raises SystemError "kest_channel_write: ..." when the
/// descriptor refuses a write (a caller outside the runtime must not let it
/// happen: it needs a handler). @blocks for the channel's lock and the write.
void kest_channel_write(kest_channel* ch, const void* data, size_t len);
/// Appends the NUL-terminated @p s, as kest_channel_write.
void kest_channel_write_string(kest_channel* ch, const char* s);
/// Writes out what the channel buffers.
/// @caller any thread. @raises SystemError "kest_channel_flush: ...".
/// @blocks for the channel's lock and the write.
void kest_channel_flush(kest_channel* ch);
/// Flushes and unlinks the channel and frees it; the descriptor stays open.
/// @caller any thread; nobody uses @p ch afterwards.
/// @raises SystemError "kest_channel_close: ..." when the last flush fails
/// (the channel is freed all the same). @blocks for the list lock, the
/// channel's lock and the write.
void kest_channel_close(kest_channel* ch);
/// Flushes every open channel, ignoring errors (as a flush at exit).
/// @caller any thread. @raises nothing. @blocks for the locks and the writes.
void kest_flush_all_channels(void);
/// @}

/// Forks the process; allowed only while one domain runs.
/// In the child the host re-makes its own locks, every channel's mutex and
/// the domain lock, empties every channel's buffer and forgets recorded
/// signal deliveries (both the parent's), restarts the bt thread, and then
/// runs kest_atfork_hook, with the forking thread holding the domain lock.
/// The child has only the forking thread.
/// @return fork's result.
/// @caller holds the runtime (a fatal error otherwise).
/// @raises Failure "kest_fork: cannot fork while several domains are
/// running"; SystemError "kest_fork: ..." if fork fails.
/// @blocks while the host's locks are taken around the fork.
pid_t kest_fork(void);
/// Run in the child of kest_fork by the forking thread, once the host is
/// whole again and before kest_fork returns: the layer above the host
/// re-makes its own state there. Default: nothing. Stored while one domain
/// runs; the thread library sets it, and calls the one it replaced.
extern void (*kest_atfork_hook)(void);

#pragma GCC visibility pop
