/// @file
/// Explicitly freed memory of the runtime ("stat" memory: outside the heap).
///
/// These are malloc and free with a count of live allocations; the collector
/// never sees this memory. Any thread may call them, holding a runtime or
/// not, and none of them blocks beyond what malloc does.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma GCC visibility push(default)  // the exported API

/// @p bytes of uninitialized memory (a zero size gives a distinct block).
/// @raises OutOfMemory on failure: only a thread that holds its domain's
/// runtime, with a handler, may call this form.
void* kest_stat_alloc(size_t bytes);
/// As kest_stat_alloc, but returns null on failure; never raises.
void* kest_stat_alloc_noexc(size_t bytes);
/// @p count objects of @p bytes each, zero-filled; null on failure; never
/// raises.
void* kest_stat_calloc_noexc(size_t count, size_t bytes);
/// Frees memory from the functions above; accepts null.
void kest_stat_free(void* p);

/// Number of stat allocations not yet freed, for tests that check for leaks.
/// Any thread; exact only while no other thread allocates or frees.
intptr_t kest_stat_live_count(void);

#pragma GCC visibility pop
