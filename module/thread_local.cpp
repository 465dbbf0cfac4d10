// Keys of thread-local values. A key is a custom block holding a slot
// number of the thread library's per-thread slots; numbers are handed out
// once for the process and never reused, so a value set under a key that
// was dropped can never be read under a later one.
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "kest/fail.h"
#include "kest/heap.h"
#include "kest/thread.h"
#include "kest/threads.h"

namespace kest::thread {

namespace {

const kest_custom_operations local_key_ops = {
    "kest.thread.local_key", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Relaxed: a number only has to be unique; it publishes nothing.
std::atomic<uintptr_t> next_slot{0};

uintptr_t slot_of(value key, const char* operation) {
  if (!kest_is_block(key) || kest_tag_of(key) != KEST_TAG_CUSTOM || kest_custom_ops_of(key) != &local_key_ops) {
    // A fixed buffer: the operation names are short literals of the module.
    char message[120];
    snprintf(message, sizeof message, "%s: not a thread-local key", operation);
    kest_invalid_argument(message);
  }
  return *static_cast<uintptr_t*>(kest_custom_data(key));
}

void set_slot(value key, value v, const char* operation) {
  kest_thread_check_caller(operation);
  int rc = kest_thread_local_set(slot_of(key, operation), v);
  if (rc == ENOMEM) kest_raise_out_of_memory();
  kest_check_error(rc, operation);
}

}  // namespace

value local_key() {
  // Initializes the library, whose records hold the slots: every key's user
  // has a record. The caller is checked first, so that a thread that may not
  // make a key is told so under this call's name.
  kest_thread_check_caller("Thread.local_key");
  init();
  uintptr_t slot = next_slot.fetch_add(1, std::memory_order_relaxed);
  if (slot >= KEST_THREAD_LOCAL_SLOTS_MAX) {
    next_slot.store(KEST_THREAD_LOCAL_SLOTS_MAX, std::memory_order_relaxed);  // no wrap-around
    kest_failwith("Thread.local_key: every key of the process is taken");
  }
  value key = kest_alloc_custom(&local_key_ops, sizeof(uintptr_t), 0, 1);
  *static_cast<uintptr_t*>(kest_custom_data(key)) = slot;
  return key;
}

value local_get(value key, value absent) {
  kest_thread_check_caller("Thread.local_get");
  return kest_thread_local_get(slot_of(key, "Thread.local_get"), absent);
}

void local_set(value key, value v) { set_slot(key, v, "Thread.local_set"); }

void local_clear(value key) { set_slot(key, 0, "Thread.local_clear"); }

}  // namespace kest::thread
