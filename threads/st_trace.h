// The timeline trace: an event hook that keeps each thread's events in a
// ring of its own and writes them as a Chrome trace-event JSON file (the
// format Perfetto and chrome://tracing open). Protocol at the top of
// st_trace.cpp.
#pragma once

#include <cstdint>

// The environment variable naming the file; read by initialization.
constexpr const char* KEST_TRACE_VARIABLE = "KEST_THREAD_TRACE";
// Events one thread's ring keeps; past that the oldest are overwritten and
// counted as dropped. A ring starts small and grows to this.
constexpr uint32_t TRACE_RING_CAPACITY = 8192;
constexpr uint32_t TRACE_RING_FIRST_CAPACITY = 64;
// Rings of ended threads kept for the file; past that the oldest is freed
// and its events counted as dropped.
constexpr uint32_t TRACE_ENDED_RINGS_KEPT = 1024;

// Starts the trace when the variable names a file (and it has not started).
void trace_start_from_environment(void);
// Writes the file if the trace runs (kest_thread_cleanup).
void trace_write_if_tracing(void);
// Until every write that runtime holders handed to the trace's writer
// thread before this call is written. Called outside any runtime.
void trace_wait_for_written(void);
// The calling thread took a new name.
void trace_note_thread_name(const char* name);
// Fork child only (one thread exists): keeps the forking thread's ring and
// drops the others, re-makes the locks; the child writes its own file.
void trace_after_fork(void);
