// Clocks, output and the timeline picture of who held the runtime when.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "demo.h"
#include "kest/thread.h"

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

double ms_between(uint64_t from_ns, uint64_t to_ns) { return (double)(to_ns - from_ns) / 1e6; }

void spin_polling_for(uint64_t ns) {
  uint64_t end = now_ns() + ns;
  while (now_ns() < end) kest_poll();
}

const char* bold_on() { return isatty(STDOUT_FILENO) ? "\033[1m" : ""; }
const char* bold_off() { return isatty(STDOUT_FILENO) ? "\033[0m" : ""; }

void heading(const char* title, const char* what_it_shows) {
  say("\n%s== %s%s\n   %s\n\n", bold_on(), title, bold_off(), what_it_shows);
}

namespace {
int column_now = 0;  // of the line being said
int widest = 0;

// Terminal columns: an escape sequence takes none, a UTF-8 character one.
void count_columns(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') {
      widest = std::max(widest, column_now);
      column_now = 0;
    } else if (*p == '\033') {
      while (p[1] != '\0' && *p != 'm') ++p;
    } else if (((unsigned char)*p & 0xC0) != 0x80) {  // not a continuation byte
      ++column_now;
    }
  }
}
}  // namespace

void say(const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  count_columns(line);
  fputs(line, stdout);
  fflush(stdout);
}

int widest_line_said() { return std::max(widest, column_now); }

stderr_capture capture_stderr() {
  fflush(stderr);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {-1, -1};
  stderr_capture c{dup(STDERR_FILENO), ends[0]};
  dup2(ends[1], STDERR_FILENO);
  close(ends[1]);
  return c;
}

std::string end_capture(stderr_capture c) {
  if (c.read_fd < 0) return "";
  fflush(stderr);
  // The pipe's last write end goes with this dup2, so the reads end at EOF.
  // What a section reports is far below the pipe's capacity, so no writer
  // ever blocked on it.
  dup2(c.saved_fd, STDERR_FILENO);
  close(c.saved_fd);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(c.read_fd, buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
  close(c.read_fd);
  return text;
}

std::vector<kest_switch_event> read_switch_trace(int domain) {
  std::vector<kest_switch_event> events(kest_switch_count(domain) + 16);
  events.resize(kest_switch_trace_read(domain, events.data(), events.size()));
  return events;
}

uint64_t my_trace_serial() { return kest_memprof_serial(kest_memprof_current()); }

namespace {

// Nanoseconds of [from, to) during which `serial` held the runtime, by the
// trace: each event starts a holding that lasts until the next event.
uint64_t held_during(const std::vector<kest_switch_event>& events, uint64_t serial, uint64_t from,
                     uint64_t to) {
  uint64_t held = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].thread_serial != serial) continue;
    uint64_t begin = events[i].time_ns;
    uint64_t end = i + 1 < events.size() ? events[i + 1].time_ns : to;
    begin = std::max(begin, from);
    end = std::min(end, to);
    if (end > begin) held += end - begin;
  }
  return held;
}

}  // namespace

timeline_stats draw_timeline(const std::vector<timeline_row>& rows, uint64_t from_ns,
                             uint64_t to_ns, int columns) {
  const uint64_t width = (to_ns - from_ns) / (uint64_t)columns;
  size_t label_width = 0;
  for (const timeline_row& r : rows) label_width = std::max(label_width, r.label.size());

  // Time axis: a mark every 10 columns.
  std::string axis(columns + 8, ' ');  // room for the last mark
  say("   %*s  ", (int)label_width, "ms");
  for (int c = 0; c < columns; c += 10) {
    std::string mark = std::to_string((int)(ms_between(from_ns, from_ns + width * c)));
    axis.replace(c, std::min(mark.size(), axis.size() - c), mark.substr(0, axis.size() - c));
  }
  axis.erase(axis.find_last_not_of(' ') + 1);
  say("%s\n", axis.c_str());

  // A row's thread gets a block in each column where it held its domain's
  // runtime for more than half the column.
  timeline_stats stats{0};
  for (size_t r = 0; r < rows.size(); ++r) {
    std::string line;
    bool served = false;
    for (int c = 0; c < columns; ++c) {
      uint64_t lo = from_ns + width * c;
      bool mine = held_during(*rows[r].events, rows[r].serial, lo, lo + width) * 2 > width;
      line += mine ? "\u2588" : "\u00b7";
      served |= mine;
    }
    stats.rows_served += served;
    say("   %*s  %s\n", (int)label_width, rows[r].label.c_str(), line.c_str());
  }
  say("\n   %*s  \u2588 held its domain's runtime most of the column, \u00b7 did not\n", (int)label_width, "");
  return stats;
}

namespace {
// A duration in a column of 8: microseconds below 1 ms.
std::string duration(uint64_t ns) {
  char text[16];
  if (ns < 1'000'000) snprintf(text, sizeof text, "%5.0f us", ns / 1e3);
  else snprintf(text, sizeof text, "%5.1f ms", ns / 1e6);
  return text;
}
}  // namespace

void say_turns_header() {
  say("   %-10s %8s %8s %5s  %-26s\n", "", "held", "waited", "turns", "waits: p50      p99      max");
}

uint64_t say_turns(const char* label, value th) {
  const kest_thread_stats s = kest::thread::stats(th);
  const kest::thread::percentiles w = kest::thread::wait_percentiles(th);
  say("   %-10s %s %s %5llu  %s %s %s\n", label, duration(s.held_ns).c_str(), duration(s.waited_ns).c_str(),
      (unsigned long long)s.acquisitions, duration(w.p50_ns).c_str(), duration(w.p99_ns).c_str(),
      duration(w.max_ns).c_str());
  return s.acquisitions;
}

void say_captured(const std::string& text) {
  // Wrapped at spaces to the demo's width: the runtime's lines are longer.
  constexpr size_t room = demo_max_columns - 13;
  for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
    nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    const char* lead = "   stderr| ";
    while (line.size() > room) {
      size_t cut = line.rfind(' ', room);
      if (cut == std::string::npos || cut == 0) cut = room;
      say("%s%s\n", lead, line.substr(0, cut).c_str());
      line = line.substr(line[cut] == ' ' ? cut + 1 : cut);
      lead = "   stderr|   ";
    }
    say("%s%s\n", lead, line.c_str());
  }
}
