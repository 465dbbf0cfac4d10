// Explicitly freed memory of the runtime ("stat" memory: outside the heap).
#pragma once

#include <cstddef>
#include <cstdint>

#pragma GCC visibility push(default)  // the exported API

// Raises out-of-memory on failure.
void* kest_stat_alloc(size_t bytes);
// Return null on failure.
void* kest_stat_alloc_noexc(size_t bytes);
void* kest_stat_calloc_noexc(size_t count, size_t bytes);  // zero-filled
// Accepts null.
void kest_stat_free(void* p);

// Number of stat allocations not yet freed, for tests that check for leaks.
intptr_t kest_stat_live_count(void);

#pragma GCC visibility pop
