// Buffered output channels.
//
// g_channels_lock guards the list of open channels; each channel's mutex
// guards its buffer. Order: list lock, then a channel's mutex. Both may be
// held across a blocking write, so a runtime holder that finds one busy waits
// for it in a blocking section (lock_releasing_runtime): otherwise it would
// keep the runtime from the writer, which needs it back to finish.
//
// Neither is held where cancellation can act: write(2) is a cancellation
// point, and a writer cancelled there would unwind holding the channel's
// mutex, so that every later write to it waits for ever. Each operation that
// takes one runs with cancellation off (kest_thread_cancellation_off); a
// pending request acts at the thread's next cancellation point after the
// operation.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "internal.h"
#include "kest/list.h"
#include "kest/thread_cancellation.h"

kest_channel* kest_all_opened_channels = nullptr;

namespace {
kest_plat_mutex g_channels_lock = PTHREAD_MUTEX_INITIALIZER;

// Returns 0 or an errno.
int flush_locked(kest_channel* ch) KEST_REQUIRES(ch->mutex) {
  size_t done = 0;
  int err = 0;
  if (ch->used == 0) return 0;
  // Only a runtime holder gives the runtime up around the write: a writer
  // outside it (in a blocking section, or of no domain) has none to give.
  const bool holds_runtime = kest_domain_lock_is_mine();
  if (holds_runtime) kest_enter_blocking_section_no_pending();
  while (done < ch->used) {
    ssize_t n = write(ch->fd, ch->buffer + done, ch->used - done);
    if (n < 0) {
      if (errno == EINTR) continue;  // retried: interrupted before writing anything
      err = errno;
      break;
    }
    done += (size_t)n;
  }
  if (holds_runtime) kest_leave_blocking_section();
  if (done < ch->used) memmove(ch->buffer, ch->buffer + done, ch->used - done);
  ch->used -= done;
  return err;
}
}  // namespace

void (*kest_atfork_hook)(void) = [] {};

void kest_plat_mutex_init(kest_plat_mutex* m) { pthread_mutex_init(m, nullptr); }
void kest_plat_mutex_reinit(kest_plat_mutex* m) { pthread_mutex_init(m, nullptr); }

void lock_releasing_runtime(kest_plat_mutex* m) KEST_NO_LOCK_ANALYSIS("a primitive: takes `m` on each of its paths") {
  if (pthread_mutex_trylock(m) == 0) return;
  if (!kest_domain_lock_is_mine()) {
    pthread_mutex_lock(m);
    return;
  }
  kest_enter_blocking_section_no_pending();
  pthread_mutex_lock(m);
  kest_leave_blocking_section();
}

kest_channel* kest_channel_open_fd(int fd)
    KEST_NO_LOCK_ANALYSIS("sets up a channel nobody else can see yet, without its mutex") {
  auto* ch = (kest_channel*)kest_stat_alloc(sizeof(kest_channel));
  kest_plat_mutex_init(&ch->mutex);
  ch->fd = fd;
  ch->used = 0;
  lock_releasing_runtime(&g_channels_lock);
  kest_list_push(kest_all_opened_channels, ch);
  plat_mutex_unlock(&g_channels_lock);
  return ch;
}

void kest_channel_write(kest_channel* ch, const void* data, size_t len) {
  kest_thread_cancellation_off no_cancel;
  auto* bytes = (const char*)data;
  lock_releasing_runtime(&ch->mutex);
  int err = 0;
  while (len > 0 && err == 0) {
    if (ch->used == KEST_CHANNEL_BUFFER) {
      err = flush_locked(ch);
      continue;
    }
    size_t n = KEST_CHANNEL_BUFFER - ch->used;
    if (n > len) n = len;
    memcpy(ch->buffer + ch->used, bytes, n);
    ch->used += n;
    bytes += n;
    len -= n;
  }
  plat_mutex_unlock(&ch->mutex);
  kest_check_error(err, "kest_channel_write");
}

void kest_channel_write_string(kest_channel* ch, const char* s) { kest_channel_write(ch, s, strlen(s)); }

void kest_channel_flush(kest_channel* ch) {
  kest_thread_cancellation_off no_cancel;
  lock_releasing_runtime(&ch->mutex);
  int err = flush_locked(ch);
  plat_mutex_unlock(&ch->mutex);
  kest_check_error(err, "kest_channel_flush");
}

void kest_channel_close(kest_channel* ch) {
  kest_thread_cancellation_off no_cancel;
  lock_releasing_runtime(&g_channels_lock);
  lock_releasing_runtime(&ch->mutex);
  int err = flush_locked(ch);
  kest_list_remove(kest_all_opened_channels, ch);
  plat_mutex_unlock(&ch->mutex);
  plat_mutex_unlock(&g_channels_lock);
  pthread_mutex_destroy(&ch->mutex);
  kest_stat_free(ch);
  kest_check_error(err, "kest_channel_close");
}

void kest_flush_all_channels(void) {
  kest_thread_cancellation_off no_cancel;
  // Best effort, like a flush at exit: errors are not raised.
  lock_releasing_runtime(&g_channels_lock);
  for (kest_channel* ch = kest_all_opened_channels; ch; ch = ch->next) {
    lock_releasing_runtime(&ch->mutex);
    flush_locked(ch);
    plat_mutex_unlock(&ch->mutex);
  }
  plat_mutex_unlock(&g_channels_lock);
}

void flush_idle_channels(void) {
  kest_thread_cancellation_off no_cancel;
  if (!plat_mutex_trylock(&g_channels_lock)) return;
  for (kest_channel* ch = kest_all_opened_channels; ch; ch = ch->next) {
    if (!plat_mutex_trylock(&ch->mutex)) continue;
    flush_locked(ch);
    plat_mutex_unlock(&ch->mutex);
  }
  plat_mutex_unlock(&g_channels_lock);
}

// Every byte still buffered in the child was the parent's: kest_fork flushed
// the channels nobody used, and a busy one (its flush blocked in write, or
// back from it and waiting for the runtime to record what was written)
// belongs to a thread the child does not have. The parent writes them; the
// child drops them so that it never writes them a second time. The list lock
// and every channel's mutex may be held by such a thread: they are re-made,
// free, and the copies never destroyed.
void channels_reinit_after_fork(void)
    KEST_NO_LOCK_ANALYSIS("fork child: one thread, and the mutexes are the ones being re-made") {
  pthread_mutex_init(&g_channels_lock, nullptr);
  for (kest_channel* ch = kest_all_opened_channels; ch; ch = ch->next) {
    kest_plat_mutex_reinit(&ch->mutex);
    ch->used = 0;
  }
}
