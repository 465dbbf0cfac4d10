// The timeline trace: per-thread rings of events, written as a Chrome
// trace-event JSON file at process exit, at kest_thread_cleanup and on
// request (never by a domain's stop: the rings of its threads stay for the
// next write).
//
// Protocol.
// - The trace is one event hook (st_thread_events.cpp), added once and never
//   removed. The hook runs in the thread each event is about and appends to
//   that thread's ring, found through the thread-local `my_ring` (a ring
//   belongs to one thread number: a native thread that registers again gets
//   a new ring).
// - `rings_lock` guards the list of rings, each ring's `ended` and `owned`,
//   `unowned_rings`, `ended_rings`, `evicted_events`, `unrecorded_events`,
//   `trace_path` and `suffix_pid`. Each ring's `lock` guards its records,
//   name and counts; `number`, `domain` and `next`'s owner (the list) never
//   change once the ring is linked, nor does `os_tid` once the ring is owned
//   (set under `rings_lock` by the thread that owns it; but in a fork child,
//   where one thread exists).
// - Lock order (the whole table: docs/design.md): `write_lock`, then
//   `rings_lock`, then a ring's `lock`. The hook takes its ring's lock alone,
//   or `rings_lock` alone (to link a new ring, or to count an ended one),
//   never both; but for OVERRUN, which the domain's tick thread reports about
//   another thread: it finds that thread's ring under `rings_lock` and appends
//   under the ring's lock, in the writer's order. The writer copies the rings
//   under `rings_lock` and each ring's lock, then formats and writes the file
//   holding `write_lock` only, so a slow disk never holds up a hook.
//   `jobs_lock` is a leaf.
// - Who writes. A runtime holder's kest_thread_trace_write (and cleanup's)
//   opens the file and hands the rest to the writer thread, so that its
//   domain is held for no copy, formatting or file write, and the call is no
//   safepoint (a collection could free the caller's unrooted values at one).
//   kest_thread_trace_write_and_wait gives the runtime up instead, as a
//   blocking section that runs nothing pending, and waits for its write. A
//   write outside any runtime waits too. A waited write is queued behind the
//   writes handed over before it and written by the writer thread, so that
//   it comes after them, and waits for its own result; the one at exit
//   drops those not begun.
// - No lock of the trace is held where cancellation can act: the writer and
//   the start run with it off (kest/thread_cancellation.h), and so does the
//   hook, as every hook call does.
// - An ended ring (its thread reported EXITED) is never appended to again:
//   its thread takes the last name it had, appends EXITED and lets the
//   ring's lock go, forgets the ring, and only then marks it ended, under
//   `rings_lock`. So a ring marked ended is nobody's to touch but the list's
//   holder's: past TRACE_ENDED_RINGS_KEPT of them the oldest is unlinked and
//   freed under `rings_lock` (which the writer holds while it reads rings),
//   and its events are counted in `evicted_events`.
// - A track's name is its thread's latest: an ended ring keeps the name its
//   thread had last; for a live one the writer reads the thread's current
//   name from /proc (after letting the locks go), and falls back to the
//   ring's copy, which the thread's own kest_set_current_thread_name updates.
// - Fork child: only the forking thread exists, and it is not inside the
//   hook or a write. Every lock is re-made; the other threads' rings are
//   freed, since their threads are gone (their events are the parent's to
//   write); the file's name gets the child's pid, until the child starts
//   the trace with a path of its own. The child of a fork the library does
//   not see (fork() itself) re-makes nothing, so it writes nothing at exit:
//   its locks may be held by threads it does not have, and the file is its
//   parent's.
//
// The path is used as given: no shell, no expansion, only the pid appended
// to a path the fork child inherited, where the file is opened with
// O_NOFOLLOW so that a link planted under the predictable name is not
// followed.
#include "st_trace.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <atomic>
#include <string>
#include <vector>

#include "kest/kest.h"
#include "kest/signals.h"
#include "kest/thread_cancellation.h"
#include "kest/threads.h"
#include "st_pthreads.h"
#include "st_thread_events.h"
#include "st_trace_format.h"

namespace {

struct trace_ring {
  pthread_mutex_t lock;
  uintptr_t number;
  int32_t domain;
  char name[16];             // as the kernel keeps it: at most 15 bytes
  trace_record* records;     // `capacity` slots, `count` used from `head` on
  uint32_t capacity;
  uint32_t count;
  uint32_t head;
  uint64_t dropped;          // overwritten for lack of room
  pid_t os_tid;              // the thread's kernel id, for its current name; 0 until owned
  bool ended;                // guarded by rings_lock, not `lock`
  // Guarded by rings_lock: false for a ring made for an OVERRUN of a thread
  // that had none yet; that thread takes it over at its next event.
  bool owned;
  trace_ring* next;          // the list, oldest first; guarded by rings_lock
};

pthread_mutex_t write_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t rings_lock = PTHREAD_MUTEX_INITIALIZER;
trace_ring* rings_head = nullptr;
trace_ring* rings_tail = nullptr;
uint32_t unowned_rings = 0;
uint32_t ended_rings = 0;
uint64_t evicted_events = 0;
uint64_t unrecorded_events = 0;  // a ring could not be made
char* trace_path = nullptr;
bool suffix_pid = false;  // the path was inherited by a fork child

// Set once by the first start; never cleared.
std::atomic<bool> tracing{false};
// The process whose trace this is: the one that started it, or the child of
// the library's fork. Written before `tracing` is set, and in a fork child.
pid_t trace_owner = 0;
bool exiting_written = false;  // guarded by write_lock: the exit's write is done, no other follows
uint64_t origin_ns = 0;  // written before `tracing` is set

// The failures reported so far, each (path, error) once. A leaf lock.
pthread_mutex_t report_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<std::pair<std::string, int>>* reported = nullptr;  // guarded by report_lock

__thread trace_ring* my_ring = nullptr;

void read_own_name(char (&name)[16]) {
  name[0] = '\0';
  prctl(PR_GET_NAME, name);
  name[15] = '\0';
}

// A ring for `e`'s thread, not linked yet and not named.
trace_ring* make_ring(const kest_thread_event& e) {
  trace_ring* r = (trace_ring*)calloc(1, sizeof(trace_ring));
  trace_record* records = (trace_record*)malloc(TRACE_RING_FIRST_CAPACITY * sizeof(trace_record));
  if (r == nullptr || records == nullptr) {
    free(r);
    free(records);
    return nullptr;
  }
  pthread_mutex_init(&r->lock, nullptr);
  r->number = e.thread_number;
  r->domain = e.domain_id;
  r->records = records;
  r->capacity = TRACE_RING_FIRST_CAPACITY;
  return r;
}

// Under rings_lock.
void link_ring_locked(trace_ring* r) {
  if (rings_tail != nullptr) rings_tail->next = r;
  else rings_head = r;
  rings_tail = r;
}

// The calling thread's ring for `e`, its first event since the trace began
// (or since it took a new number): the one an OVERRUN made for it, or a new
// one. Named after the calling thread.
trace_ring* own_ring(const kest_thread_event& e) {
  trace_ring* r = nullptr;
  pthread_mutex_lock(&rings_lock);
  for (trace_ring* q = rings_head; q != nullptr && unowned_rings > 0; q = q->next) {
    if (q->owned || q->number != e.thread_number) continue;
    q->owned = true;
    q->os_tid = gettid();
    unowned_rings--;
    r = q;
    break;
  }
  pthread_mutex_unlock(&rings_lock);
  if (r != nullptr) {
    pthread_mutex_lock(&r->lock);
    read_own_name(r->name);
    pthread_mutex_unlock(&r->lock);
    return r;
  }
  r = make_ring(e);
  if (r == nullptr) return nullptr;
  read_own_name(r->name);
  r->owned = true;
  r->os_tid = gettid();
  pthread_mutex_lock(&rings_lock);
  link_ring_locked(r);
  pthread_mutex_unlock(&rings_lock);
  return r;
}

void free_ring(trace_ring* r) {
  pthread_mutex_destroy(&r->lock);
  free(r->records);
  free(r);
}

// Under r->lock.
void append(trace_ring* r, const kest_thread_event& e) {
  if (r->count == r->capacity && r->capacity < TRACE_RING_CAPACITY) {
    const uint32_t bigger = std::min(r->capacity * 2, TRACE_RING_CAPACITY);
    trace_record* grown = (trace_record*)malloc(bigger * sizeof(trace_record));
    if (grown != nullptr) {
      for (uint32_t i = 0; i < r->count; i++) grown[i] = r->records[(r->head + i) % r->capacity];
      free(r->records);
      r->records = grown;
      r->capacity = bigger;
      r->head = 0;
    }
  }
  if (r->count == r->capacity) {
    r->head = (r->head + 1) % r->capacity;
    r->count--;
    r->dropped++;
  }
  const uint64_t held_ms = e.held_ns / 1000000;
  r->records[(r->head + r->count) % r->capacity] = {e.timestamp_ns, e.kind,
                                                    held_ms > UINT32_MAX ? UINT32_MAX : (uint32_t)held_ms};
  r->count++;
}

// Under rings_lock: frees the oldest ended ring.
void evict_oldest_ended_locked() {
  trace_ring* prev = nullptr;
  for (trace_ring* r = rings_head; r != nullptr; prev = r, r = r->next) {
    if (!r->ended) continue;
    if (prev != nullptr) prev->next = r->next;
    else rings_head = r->next;
    if (rings_tail == r) rings_tail = prev;
    evicted_events += r->count + r->dropped;
    ended_rings--;
    free_ring(r);
    return;
  }
}

// An OVERRUN goes to the ring of the thread it names (the newest of its
// number), unless that ring has ended; a thread that has reported nothing
// since the trace began gets a ring for it, which it takes over at its next
// event. Without memory for one, it is counted as unrecorded.
void record_overrun(const kest_thread_event& e) {
  pthread_mutex_lock(&rings_lock);
  trace_ring* found = nullptr;
  for (trace_ring* r = rings_head; r != nullptr; r = r->next)
    if (r->number == e.thread_number) found = r;
  if (found == nullptr && (found = make_ring(e)) != nullptr) {
    link_ring_locked(found);
    unowned_rings++;
  }
  bool recorded = false;
  if (found != nullptr) {
    pthread_mutex_lock(&found->lock);
    if (!found->ended) {
      append(found, e);
      recorded = true;
    }
    pthread_mutex_unlock(&found->lock);
  }
  if (!recorded) unrecorded_events++;
  pthread_mutex_unlock(&rings_lock);
}

void trace_hook(const kest_thread_event* e, void*) {
  if (e->kind == KEST_THREAD_EVENT_OVERRUN) return record_overrun(*e);
  trace_ring* r = my_ring;
  if (r == nullptr || r->number != e->thread_number) {
    r = my_ring = own_ring(*e);
    if (r == nullptr) {
      pthread_mutex_lock(&rings_lock);
      unrecorded_events++;
      pthread_mutex_unlock(&rings_lock);
      return;
    }
  }
  const bool exited = e->kind == KEST_THREAD_EVENT_EXITED;
  pthread_mutex_lock(&r->lock);
  append(r, *e);
  if (exited) read_own_name(r->name);  // the name it ended with
  pthread_mutex_unlock(&r->lock);
  if (!exited) return;
  my_ring = nullptr;
  pthread_mutex_lock(&rings_lock);
  r->ended = true;
  if (++ended_rings > TRACE_ENDED_RINGS_KEPT) evict_oldest_ended_locked();
  pthread_mutex_unlock(&rings_lock);
}

// ---- the file -------------------------------------------------------------

// What a write takes of the rings, and where each live thread's current
// name is read.
struct trace_copy {
  trace_snapshot snapshot;
  std::vector<pid_t> live_tids;  // per track: the thread's kernel id, 0 for an ended thread
};

// A live thread's name as the kernel has it now (it may have named itself
// in any way since its ring was made). Kept as copied when it cannot be
// read: the thread may have ended meanwhile.
void read_current_name(pid_t tid, std::string& name) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/comm", (int)tid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char text[32];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return;
  size_t len = (size_t)n;
  if (text[len - 1] == '\n') len--;
  name.assign(text, len);
}

// The file the trace goes to now, and whether it is a fork child's name.
std::string current_path(bool* suffixed) {
  pthread_mutex_lock(&rings_lock);
  std::string path = trace_path != nullptr ? trace_path : "";
  *suffixed = suffix_pid;
  if (suffix_pid) {
    char pid[24];
    snprintf(pid, sizeof pid, ".%d", (int)getpid());
    path += pid;
  }
  pthread_mutex_unlock(&rings_lock);
  return path;
}

trace_copy copy_trace() {
  trace_copy c;
  pthread_mutex_lock(&rings_lock);
  c.snapshot.origin_ns = origin_ns;
  c.snapshot.pid = getpid();
  c.snapshot.dropped = evicted_events + unrecorded_events;
  for (trace_ring* r = rings_head; r != nullptr; r = r->next) {
    trace_track t;
    t.number = r->number;
    t.domain = r->domain;
    c.live_tids.push_back(r->ended ? 0 : r->os_tid);
    pthread_mutex_lock(&r->lock);
    t.name = r->name;
    t.dropped = r->dropped;
    t.records.reserve(r->count);
    for (uint32_t i = 0; i < r->count; i++) t.records.push_back(r->records[(r->head + i) % r->capacity]);
    pthread_mutex_unlock(&r->lock);
    c.snapshot.dropped += t.dropped;
    c.snapshot.tracks.push_back(std::move(t));
  }
  pthread_mutex_unlock(&rings_lock);
  return c;
}

// What needs no lock: the live threads' names, read now.
void name_live_tracks(trace_copy& c) {
  for (size_t i = 0; i < c.snapshot.tracks.size(); i++)
    if (c.live_tids[i] != 0) read_current_name(c.live_tids[i], c.snapshot.tracks[i].name);
}

void report_failure_once(const std::string& path, int err) {
  pthread_mutex_lock(&report_lock);
  if (reported == nullptr) reported = new (std::nothrow) std::vector<std::pair<std::string, int>>;
  bool seen = false;
  if (reported != nullptr) {
    seen = std::find(reported->begin(), reported->end(), std::make_pair(path, err)) != reported->end();
    if (!seen) reported->emplace_back(path, err);
  }
  pthread_mutex_unlock(&report_lock);
  if (seen) return;
  // Only printable ASCII of the path: it comes from the environment.
  std::string shown;
  for (unsigned char ch : path) shown += (ch >= 0x20 && ch < 0x7f) ? (char)ch : '?';
  char buffer[256];
  fprintf(stderr, "[kest-threads] cannot write the thread trace to %s: %s\n", shown.c_str(),
          kest_strerror(err, buffer, sizeof buffer));
  fflush(stderr);
}

int write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += (size_t)n;
  }
  return 0;
}

// Opens the file for a write: created if absent, not truncated yet (a write
// under way into it, from another descriptor, goes on: the write that
// truncates does so under `write_lock`). A descriptor, or minus the error
// (reported).
int open_trace_file(const std::string& path, bool suffixed) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (suffixed) flags |= O_NOFOLLOW;
  const int fd = open(path.c_str(), flags, 0644);
  if (fd >= 0) return fd;
  const int err = errno;
  report_failure_once(path, err);
  return -err;
}

// Copies the rings, formats them and writes them into `fd` from its start,
// then closes it. Under `write_lock`: one write at a time, each whole.
int write_into(int fd, const std::string& path) {
  pthread_mutex_lock(&write_lock);
  int rc = 0;
  if (!exiting_written) {
    trace_copy c = copy_trace();
    name_live_tracks(c);
    c.snapshot.written_ns = thread_event_clock();
    const std::string text = trace_format_json(c.snapshot);
    // A regular file is emptied first; a pipe or a device is written as it is.
    struct stat st;
    if (fstat(fd, &st) != 0) rc = errno;
    else if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) rc = errno;
    if (rc == 0) rc = write_all(fd, text);
  }
  if (close(fd) != 0 && rc == 0) rc = errno;
  pthread_mutex_unlock(&write_lock);
  if (rc != 0) report_failure_once(path, rc);
  return rc;
}

// ---- the writer thread: a runtime holder's writes ------------------------

// A write handed over: the opened file and its name.
struct write_job {
  int fd;
  std::string path;
  uint64_t ticket;  // its place in the order of hand-overs, from 1
  bool waited;      // its thread waits for `done` and frees it
  bool done;        // written (or dropped at exit), `rc` set
  int rc;
  write_job* next;
};

// `jobs_lock` (a leaf: held for the few steps below, never with another
// lock of the trace) guards the queue, the tickets and `writer_running`.
// The writer thread (one per process, started by the first write handed
// over, every signal blocked, cancellation off) takes the jobs in order and
// writes each with write_into. Each job copies the rings when it runs, so a
// job handed over for a path that one not started yet has is dropped: that
// one writes everything the new one would. A waited job is always queued:
// its thread waits for its own `done`, and so for nothing but the writes
// queued before it. It does not write itself after them, for the writer
// thread, which takes `write_lock` again a few steps after letting it go,
// wins that lock from a woken thread nearly every time while holders keep
// handing writes over (a waited write then took seconds).
pthread_mutex_t jobs_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t jobs_posted = PTHREAD_COND_INITIALIZER;
pthread_cond_t jobs_written = PTHREAD_COND_INITIALIZER;  // `written` moved on
write_job* jobs_head = nullptr;
write_job* jobs_tail = nullptr;
uint64_t tickets_given = 0;  // the last job queued's ticket
uint64_t written = 0;        // every job up to this ticket is written (or dropped at exit)
bool writer_running = false;

void* write_jobs(void*) {
  prctl(PR_SET_NAME, "kest-trace");
  kest_thread_cancellation_off no_cancellation;
  for (;;) {
    pthread_mutex_lock(&jobs_lock);
    while (jobs_head == nullptr) pthread_cond_wait(&jobs_posted, &jobs_lock);
    write_job* job = jobs_head;
    jobs_head = job->next;
    if (jobs_head == nullptr) jobs_tail = nullptr;
    pthread_mutex_unlock(&jobs_lock);
    const int rc = write_into(job->fd, job->path);
    pthread_mutex_lock(&jobs_lock);
    if (job->ticket > written) written = job->ticket;
    if (job->waited) {
      job->rc = rc;
      job->done = true;
    } else {
      delete job;
    }
    pthread_cond_broadcast(&jobs_written);
    pthread_mutex_unlock(&jobs_lock);
  }
  return nullptr;
}

// Until every write handed over so far is written. Not for a runtime
// holder: the writes can take long.
void wait_for_handed_writes() {
  pthread_mutex_lock(&jobs_lock);
  const uint64_t last = tickets_given;
  while (written < last) pthread_cond_wait(&jobs_written, &jobs_lock);
  pthread_mutex_unlock(&jobs_lock);
}

// Under `jobs_lock`: the writer thread runs, started first if there was
// none; false when it cannot be started.
bool writer_started_locked() {
  if (!writer_running) {
    // The thread inherits the mask: no signal is ever handled in it.
    kest_all_signals_blocked blocked("kest_thread_trace_write");
    writer_running = blocked.error() == 0 && st_thread_create(nullptr, write_jobs, nullptr) == 0;
  }
  return writer_running;
}

// Under `jobs_lock`: the job joins the queue's end with the next ticket.
void queue_job_locked(write_job* job) {
  job->ticket = ++tickets_given;
  if (jobs_tail != nullptr) jobs_tail->next = job;
  else jobs_head = job;
  jobs_tail = job;
  pthread_cond_signal(&jobs_posted);
}

// Hands the write to the writer thread; false (nothing handed over) when
// there is no writer thread or the job cannot be made.
bool hand_over(int fd, const std::string& path) {
  write_job* job = new (std::nothrow) write_job{fd, path, 0, false, false, 0, nullptr};
  if (job == nullptr) return false;
  pthread_mutex_lock(&jobs_lock);
  const bool handed = writer_started_locked();
  bool queued_already = false;
  for (write_job* q = jobs_head; handed && q != nullptr && !queued_already; q = q->next)
    queued_already = q->path == path;
  if (handed && !queued_already) queue_job_locked(job);
  pthread_mutex_unlock(&jobs_lock);
  if (queued_already) {
    close(fd);  // the same file, opened by the job queued
    delete job;
  }
  if (!handed) delete job;
  return handed;
}

// Has the writer thread write into `fd` after every write handed over so
// far and waits for it; false (fd left open, nothing queued) when there is
// no writer thread or the job cannot be made. Not for a runtime holder.
bool write_by_writer(int fd, const std::string& path, int* rc) {
  write_job* job = new (std::nothrow) write_job{fd, path, 0, true, false, 0, nullptr};
  if (job == nullptr) return false;
  pthread_mutex_lock(&jobs_lock);
  const bool handed = writer_started_locked();
  if (handed) {
    queue_job_locked(job);
    while (!job->done) pthread_cond_wait(&jobs_written, &jobs_lock);
    *rc = job->rc;
  }
  pthread_mutex_unlock(&jobs_lock);
  delete job;
  return handed;
}

// A write waited for, by a thread outside any runtime: by the writer thread
// where there is one, else here, after the writes handed over.
int write_waited(int fd, const std::string& path) {
  int rc = 0;
  if (write_by_writer(fd, path, &rc)) return rc;
  wait_for_handed_writes();
  return write_into(fd, path);
}

bool holds_a_runtime() { return kest_state != nullptr && kest_domain_lock_is_mine(); }

// A write asked for now. A thread that holds a runtime opens the file (its
// errors are the caller's) and hands the rest over: it holds its domain
// for no formatting nor file write, and reaches no safepoint. Any other
// thread, and a holder without a writer thread, writes it itself.
int write_trace_file() {
  // open, write and close are cancellation points: a writer cancelled there
  // would unwind holding `write_lock`, and leave a file cut short.
  kest_thread_cancellation_off no_cancellation;
  bool suffixed = false;
  const std::string path = current_path(&suffixed);
  const int fd = open_trace_file(path, suffixed);
  if (fd < 0) return -fd;
  if (holds_a_runtime()) {
    if (hand_over(fd, path)) return 0;
    return write_into(fd, path);
  }
  // After the writes handed over: this one is the latest.
  return write_waited(fd, path);
}

// At exit: the last write, whole, in the exiting thread. The jobs still
// queued are dropped (this write has everything they would), and one the
// writer thread takes after it does nothing: the process may end under it.
void write_at_exit() {
  if (!tracing.load(std::memory_order_acquire)) return;
  // A child of a fork the library did not see (fork() itself, then exit()
  // after a failed exec, say) has copies of the trace's locks that threads
  // it does not have may hold, and the parent's file name: it writes nothing.
  if (getpid() != trace_owner) return;
  kest_thread_cancellation_off no_cancellation;
  pthread_mutex_lock(&jobs_lock);
  write_job* dropped = jobs_head;
  jobs_head = jobs_tail = nullptr;
  written = tickets_given;  // this write has everything theirs would
  while (dropped != nullptr) {
    write_job* next = dropped->next;
    close(dropped->fd);
    if (dropped->waited) dropped->done = true;  // its thread frees it
    else delete dropped;
    dropped = next;
  }
  pthread_cond_broadcast(&jobs_written);
  pthread_mutex_unlock(&jobs_lock);
  bool suffixed = false;
  const std::string path = current_path(&suffixed);
  const int fd = open_trace_file(path, suffixed);
  if (fd >= 0) write_into(fd, path);
  pthread_mutex_lock(&write_lock);
  exiting_written = true;
  pthread_mutex_unlock(&write_lock);
}

}  // namespace

int kest_thread_trace_start(const char* path) {
  if (path == nullptr || path[0] == '\0') return EINVAL;
  char* copy = strdup(path);
  if (copy == nullptr) return ENOMEM;
  // No cancellation point is reached under `write_lock`, but atexit and the
  // hook's table are not promised to be free of one.
  kest_thread_cancellation_off no_cancellation;
  pthread_mutex_lock(&write_lock);
  if (!tracing.load(std::memory_order_relaxed)) {
    origin_ns = thread_event_clock();
    trace_owner = getpid();
    if (kest_thread_add_event_hook(trace_hook, KEST_THREAD_EVENT_ALL, nullptr) == 0) {
      pthread_mutex_unlock(&write_lock);
      free(copy);
      return EAGAIN;
    }
    // Not examined: without the handler the file is still written at
    // cleanup and on request.
    atexit(write_at_exit);
    tracing.store(true, std::memory_order_release);
  }
  pthread_mutex_lock(&rings_lock);
  free(trace_path);
  trace_path = copy;
  suffix_pid = false;  // chosen here, by this process: used as given
  pthread_mutex_unlock(&rings_lock);
  pthread_mutex_unlock(&write_lock);
  return 0;
}

int kest_thread_trace_write(void) {
  if (!tracing.load(std::memory_order_acquire)) return EINVAL;
  return write_trace_file();
}

int kest_thread_trace_write_and_wait(void) {
  if (!tracing.load(std::memory_order_acquire)) return EINVAL;
  kest_thread_cancellation_off no_cancellation;
  bool suffixed = false;
  const std::string path = current_path(&suffixed);
  const int fd = open_trace_file(path, suffixed);
  if (fd < 0) return -fd;
  const bool holder = holds_a_runtime();
  // The runtime is given up for the write, as a blocking section that runs
  // nothing pending (so the call raises nothing); collections run meanwhile.
  if (holder) kest_enter_blocking_section_no_pending();
  const int rc = write_waited(fd, path);
  if (holder) kest_leave_blocking_section();
  return rc;
}

void trace_start_from_environment(void) {
  if (tracing.load(std::memory_order_acquire)) return;
  const char* path = getenv(KEST_TRACE_VARIABLE);
  if (path == nullptr || path[0] == '\0') return;
  if (kest_thread_trace_start(path) != 0) report_failure_once(path, EAGAIN);
}

void trace_wait_for_written(void) {
  kest_thread_cancellation_off no_cancellation;
  wait_for_handed_writes();
}

void trace_write_if_tracing(void) {
  if (tracing.load(std::memory_order_acquire)) write_trace_file();
}

void trace_note_thread_name(const char* name) {
  trace_ring* r = my_ring;
  if (r == nullptr) return;  // the ring, made at the thread's next event, reads the name then
  pthread_mutex_lock(&r->lock);
  strncpy(r->name, name, sizeof r->name - 1);
  r->name[sizeof r->name - 1] = '\0';
  pthread_mutex_unlock(&r->lock);
}

void trace_after_fork(void) {
  pthread_mutex_init(&write_lock, nullptr);
  pthread_mutex_init(&rings_lock, nullptr);
  pthread_mutex_init(&report_lock, nullptr);
  // The writer thread is the parent's; the jobs it had queued are the
  // parent's writes (their descriptors are the child's copies).
  pthread_mutex_init(&jobs_lock, nullptr);
  pthread_cond_init(&jobs_posted, nullptr);
  pthread_cond_init(&jobs_written, nullptr);
  writer_running = false;
  tickets_given = written = 0;
  for (write_job* job = jobs_head; job != nullptr;) {
    write_job* next = job->next;
    close(job->fd);
    delete job;
    job = next;
  }
  jobs_head = jobs_tail = nullptr;
  if (!tracing.load(std::memory_order_acquire)) return;
  trace_owner = getpid();
  suffix_pid = true;
  trace_ring* keep = my_ring;
  trace_ring* r = rings_head;
  rings_head = rings_tail = nullptr;
  ended_rings = 0;
  unowned_rings = 0;
  while (r != nullptr) {
    trace_ring* next = r->next;
    if (r == keep) {
      // Not destroyed: a copy of a mutex is re-made, never destroyed.
      pthread_mutex_init(&r->lock, nullptr);
      r->os_tid = gettid();  // the forking thread, under its id in the child
      r->next = nullptr;
      rings_head = rings_tail = r;
    } else {
      free(r->records);
      free(r);
    }
    r = next;
  }
}
