// The trace file's text: a snapshot of the threads' events, written as a
// Chrome trace-event JSON document (the format Perfetto and chrome://tracing
// open). A pure function of the snapshot: it reads no clock, lock or global,
// so that what a snapshot becomes can be tested case by case.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// One event as a ring keeps it.
struct trace_record {
  uint64_t at;      // CLOCK_MONOTONIC, ns
  int32_t kind;     // KEST_THREAD_EVENT_*
  uint32_t detail;  // OVERRUN: the time held so far, in ms; else 0
};

// One thread's track: its events, oldest first.
struct trace_track {
  uintptr_t number;
  int32_t domain;
  std::string name;  // the thread's latest, possibly empty; any bytes
  uint64_t dropped;  // events its ring overwrote
  std::vector<trace_record> records;
};

struct trace_snapshot {
  uint64_t origin_ns;   // the trace's start: time 0 of the file
  uint64_t written_ns;  // when the snapshot was taken: open steps end here
  pid_t pid;
  uint64_t dropped;     // every event lost, the tracks' included
  std::vector<trace_track> tracks;
};

// The whole file.
std::string trace_format_json(const trace_snapshot& s);
