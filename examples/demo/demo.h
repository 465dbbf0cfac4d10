// The demo's shared pieces: clocks, CPU work, terminal output and results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kest/kest.h"

struct demo_result {
  std::string topic;
  std::string figure;
  bool ok;
};

uint64_t now_ns();
double ms_between(uint64_t from_ns, uint64_t to_ns);
// CPU-bound work with safepoints, so that the tick can switch threads here.
void spin_polling_for(uint64_t ns);
// Terminal emphasis, empty when standard output is not a terminal.
const char* bold_on();
const char* bold_off();
// Prints a section heading with a one-line explanation.
void heading(const char* title, const char* what_it_shows);
// printf that flushes, so that standard output and the threads' reports on
// standard error come out in the order they were made.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The demo's lines fit an 80-column terminal: the widest line said so far,
// in terminal columns (escape sequences take none, a UTF-8 character one).
constexpr int demo_max_columns = 80;
int widest_line_said();

// Standard error, captured while a section runs so that what the runtime
// reports there is shown in place, in the section that caused it.
struct stderr_capture {
  int saved_fd;  // the real standard error
  int read_fd;   // the pipe's end that the capture reads
};
stderr_capture capture_stderr();
// Restores standard error and returns what was written to it meanwhile.
std::string end_capture(stderr_capture capture);

// A row of a runtime timeline: the thread whose memory-profiler serial is
// `serial`, in the domain whose switch trace is `events`.
struct timeline_row {
  std::string label;
  uint64_t serial;
  const std::vector<kest_switch_event>* events;
};
struct timeline_stats {
  int rows_served;  // rows whose thread held the runtime at least once
};
// Draws, for each column of [from_ns, to_ns), which row's thread held its
// domain's runtime for most of the column, and the chart's legend.
timeline_stats draw_timeline(const std::vector<timeline_row>& rows, uint64_t from_ns,
                             uint64_t to_ns, int columns);
std::vector<kest_switch_event> read_switch_trace(int domain);
// The serial of the calling thread's memory-profiler state: who it is in a trace.
uint64_t my_trace_serial();

// A table of how long threads held the runtime and waited for it, their
// turns (each time a thread took the runtime, a turn lasting until it gave
// the runtime up) and their waits' percentiles: its heading, then a row for
// thread `th`, which returns its turns. The statistics must have been on for
// the section that made the thread.
void say_turns_header();
uint64_t say_turns(const char* label, value th);
// Shows what the runtime wrote on standard error, line by line, each cut at
// spaces to fit the demo's width.
void say_captured(const std::string& text);

// The sections, in the order the demo runs them.
demo_result show_preemption();
demo_result show_blocking_overlap();
std::vector<demo_result> show_join_exception_and_names();
demo_result show_second_domain();
demo_result show_collections_while_parked();
demo_result show_fork_child();
demo_result show_producers_and_consumers();
demo_result show_overrun();
// The trace: started before the sections, written and summed up after them.
void start_demo_trace();
demo_result show_trace();
