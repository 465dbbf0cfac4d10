// The heap checking mode: freed blocks are marked and filled, kept out of
// reuse for a while, and the accessors of kest/value.h stop at them.
//
// Without it a block the collector freed goes back to its domain's free list
// and the next allocation of its size reuses it, so a value that was not kept
// in a root reads whatever the new owner stored (a list cell that points to
// itself, a string that reads back empty). With it every freed block gets
// KEST_FREED_HEADER_MARK in its header and KEST_FREED_FILL in each field, and
// waits in a quarantine, oldest first, until QUARANTINE_WORDS newer words are
// there; only then is it given back to malloc (never to a free list), so the
// first read through a missed root meets the mark.
//
// The quarantine is touched only by the leader of a collection, with the
// collector's mutex held (gc.cpp hands each sweep's freed blocks over once
// every sweep has posted), so it needs no lock of its own.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

int kest_heap_checking = 0;

namespace {

// 16 MiB of fields: far more than the few allocations between a missed root
// and its next use, and little beside what a test run allocates.
constexpr uintptr_t QUARANTINE_WORDS = (uintptr_t)1 << 21;

freed_blocks g_quarantine;  // the collection leader's, under its mutex

uintptr_t words_of(kest_block_prefix* b) { return 1 + (b->header >> KEST_HEADER_WOSIZE_SHIFT); }

[[noreturn]] void fill_read(value v, const char* access) {
  kest_fatal_error("%s: %#lx is no value: it was read from a field of a block the collector had freed "
                   "(a value that was not kept in a root across an allocation)",
                   access, (unsigned long)v);
}

}  // namespace

void heap_check_init(const kest_runtime_params& params) {
  int on = params.gc_check != 0;
  if (const char* text = getenv(KEST_GC_CHECK_VARIABLE)) {
    if (strcmp(text, "1") == 0) on = 1;
    else if (strcmp(text, "0") == 0) on = 0;
    // Asked for, so refused aloud whether or not warnings are on; the value
    // itself is not echoed: it may hold anything.
    else fprintf(stderr, "[kest] %s ignored: 1 turns the heap checking mode on, 0 off\n", KEST_GC_CHECK_VARIABLE);
  }
  kest_heap_checking = on;
}

void heap_check_mark_freed(kest_block_prefix* b, freed_blocks& freed) {
  const uintptr_t n = b->header >> KEST_HEADER_WOSIZE_SHIFT;
  value* fields = (value*)value_of_block_prefix(b);
  for (uintptr_t i = 0; i < n; i++) fields[i] = KEST_FREED_FILL;
  b->header |= KEST_FREED_HEADER_MARK;
  b->next = nullptr;
  *freed.newest_link = b;
  freed.newest_link = &b->next;
  freed.words += words_of(b);
}

void heap_check_quarantine(freed_blocks& freed) {
  if (freed.oldest == nullptr) return;
  *g_quarantine.newest_link = freed.oldest;
  g_quarantine.newest_link = freed.newest_link;
  g_quarantine.words += freed.words;
  freed.clear();
  while (g_quarantine.words > QUARANTINE_WORDS && g_quarantine.oldest != nullptr) {
    kest_block_prefix* b = g_quarantine.oldest;
    g_quarantine.oldest = b->next;
    if (g_quarantine.oldest == nullptr) g_quarantine.newest_link = &g_quarantine.oldest;
    g_quarantine.words -= words_of(b);
    free(b);
  }
}

void kest_check_heap_access(value v, const char* access) {
  if (!kest_heap_checking) return;
  if (v == KEST_FREED_FILL) fill_read(v, access);
  // Anything else that is no block is left to the access itself.
  if (kest_is_block(v) && (kest_header_of(v) & KEST_FREED_HEADER_MARK) == KEST_FREED_HEADER_MARK)
    kest_fatal_error("%s: the block at %p was freed by the collector "
                     "(a value that was not kept in a root across an allocation)",
                     access, (void*)v);
}

void kest_check_int_access(value v, const char* access) {
  if (kest_heap_checking && v == KEST_FREED_FILL) fill_read(v, access);
}
