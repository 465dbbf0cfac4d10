// What other threads may learn about a thread without stopping it: where it
// stands (running, ready, blocked and in what, ended and how) and its OS
// thread id. Like the statistics cell, the cell lives in the thread's
// termination status, so it outlives the thread for as long as its
// descriptor does.
#pragma once

#include <atomic>
#include <cstdint>

#include "kest/threads.h"

struct st_event_struct;

// Written only by the cell's own thread (in a fork child, by the one
// survivor, for itself and for the threads that did not survive), with
// relaxed stores: a reader wants a snapshot of each field, and no other
// memory is published through them. A reader may pair a state with the
// label of the thread's next or previous wait; the state itself is always
// one the thread was in.
struct kest_thread_state_cell {
  // A KEST_THREAD_STATE_* value. A thread starts ready: it waits for the
  // runtime before it runs anything.
  std::atomic<int> state{KEST_THREAD_STATE_READY};
  // While blocked: what the thread waits in, a string with static storage
  // named by the wait itself (kest_thread_set_wait_label); null means a
  // plain blocking section. Cleared when the thread takes the runtime back.
  std::atomic<const char*> blocked_in{nullptr};
  // gettid() of the thread, 0 until its system thread has begun.
  std::atomic<int32_t> native_id{0};
  // Set by the thread when the closure it ran raised, read by its own exit.
  bool raised = false;
  // The termination status whose thread this one waits for in a join, or
  // null: an edge of the join graph (st_descriptors.cpp), guarded by that
  // graph's lock, not relaxed like the fields above.
  st_event_struct* joining = nullptr;
};

// The calling thread's own id, as the kernel numbers threads.
int32_t thread_os_id(void);
