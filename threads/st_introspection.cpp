// What a thread can learn about other threads without stopping them: their
// published state, OS id and name (kept in each descriptor's status, see
// st_thread_state.h), and the live threads of the caller's own domain.
#include <errno.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "st_stubs.h"


int32_t thread_os_id(void) { return (int32_t)syscall(SYS_gettid); }

int kest_thread_get_state(value th, kest_thread_state_info* out) {
  st_event e = descriptor_event(th);
  if (out == nullptr || e == nullptr) return EINVAL;
  const kest_thread_state_cell& cell = e->state;
  out->state = cell.state.load(std::memory_order_relaxed);
  out->blocked_in = nullptr;
  const char* what = cell.blocked_in.load(std::memory_order_relaxed);
  if (out->state == KEST_THREAD_STATE_BLOCKED) out->blocked_in = what != nullptr ? what : "blocking section";
  // An ended thread's label is the fork child's, or none.
  if (out->state == KEST_THREAD_STATE_ENDED && what != nullptr && strcmp(what, KEST_THREAD_LOST_IN_FORK) == 0)
    out->blocked_in = what;
  return 0;
}

void kest_thread_set_wait_label(const char* what) {
  kest_thread_check_caller("kest_thread_set_wait_label");
  caller_record()->state->blocked_in.store(what, std::memory_order_relaxed);
}

int32_t kest_thread_native_id(value th) {
  st_event e = descriptor_event(th);
  return e != nullptr ? e->state.native_id.load(std::memory_order_relaxed) : -1;
}

value kest_thread_name(value th) {
  kest_thread_check_caller("Thread.name");
  st_event e = descriptor_event(th);
  if (e == nullptr) refuse_non_descriptor("Thread.name");
  // Copied out under the status's leaf lock, then allocated without it.
  std::string name = st_event_name(e);
  return kest_alloc_string_len(name.data(), name.size());
}

value kest_thread_list(void) {
  kest_thread_check_caller("Thread.list");
  // The ring stands still while the caller holds the runtime, the
  // allocation below included (a collection changes no ring).
  std::vector<kest_thread_t> records;
  kest_thread_t start = thread_table[kest_state->id].active_thread;
  kest_thread_t th = start;
  do {
    records.push_back(th);
    th = th->next;
  } while (th != start);
  // A new record is linked after its creator, not at the end: the numbers
  // give the order of making.
  std::sort(records.begin(), records.end(),
            [](kest_thread_t a, kest_thread_t b) { return a->timeline.number < b->timeline.number; });
  value list = kest_alloc(records.size(), 0);
  for (size_t i = 0; i < records.size(); i++) kest_modify(&kest_field(list, i), records[i]->descr);
  return list;
}

value kest_thread_main(void) {
  kest_thread_check_caller("Thread.main");
  kest_thread_table& entry = thread_table[kest_state->id];
  kest_thread_t first = entry.first_thread != nullptr ? entry.first_thread : entry.active_thread;
  return first->descr;
}
