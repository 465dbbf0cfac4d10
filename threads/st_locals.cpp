// Thread-local values: slots in each thread record, scanned as that thread's
// roots (kest_thread_scan_roots) and freed with the record. Only the record's
// own thread touches them, holding the runtime, so no collection (which
// needs every running domain at a safepoint) sees them change.
#include <errno.h>
#include <string.h>

#include <algorithm>

#include "st_stubs.h"

value kest_thread_local_get(uintptr_t slot, value absent) {
  kest_thread_check_caller("kest_thread_local_get");
  kest_thread_t th = caller_record();
  if (slot >= th->locals_len || th->locals[slot] == 0) return absent;
  return th->locals[slot];
}

int kest_thread_local_set(uintptr_t slot, value v) {
  kest_thread_check_caller("kest_thread_local_set");
  if (slot >= KEST_THREAD_LOCAL_SLOTS_MAX) return EINVAL;
  kest_thread_t th = caller_record();
  if (slot >= th->locals_len) {
    if (v == 0) return 0;  // empty already
    // Doubling keeps a thread that sets keys in making order at few copies.
    const uint32_t len = (uint32_t)std::min<uintptr_t>(
        KEST_THREAD_LOCAL_SLOTS_MAX, std::max<uintptr_t>({slot + 1, (uintptr_t)th->locals_len * 2, 8}));
    value* grown = (value*)kest_stat_alloc_noexc(len * sizeof(value));
    if (grown == nullptr) return ENOMEM;
    if (th->locals_len != 0) memcpy(grown, th->locals, th->locals_len * sizeof(value));
    memset(grown + th->locals_len, 0, (len - th->locals_len) * sizeof(value));
    kest_stat_free(th->locals);
    th->locals = grown;
    th->locals_len = len;
  }
  th->locals[slot] = v;
  return 0;
}
