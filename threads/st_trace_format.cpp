// The trace file's text, made from a snapshot (st_trace_format.h).
#include "st_trace_format.h"

#include <stdio.h>

#include <algorithm>

#include "kest/threads.h"

namespace {

// Decimal text of a number. (std::to_string would export its digit table
// from the library, which exports C names only.)
std::string num(long long n) {
  char buf[24];
  snprintf(buf, sizeof buf, "%lld", n);
  return buf;
}

// A JSON string; bytes outside printable ASCII are escaped (a thread's name
// may hold anything, and need not be UTF-8).
void append_json_string(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += (char)ch;
    } else if (ch < 0x20 || ch >= 0x7f) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", ch);
      out += esc;
    } else {
      out += (char)ch;
    }
  }
  out += '"';
}

// Microseconds to the nanosecond.
void append_us_of_ns(std::string& out, uint64_t ns) {
  char buf[32];
  snprintf(buf, sizeof buf, "%llu.%03llu", (unsigned long long)(ns / 1000), (unsigned long long)(ns % 1000));
  out += buf;
}

// Microseconds from the trace's origin; an event stamped before it (none
// is, but a clock read on another core may tie) is at 0.
void append_at(std::string& out, const trace_snapshot& s, uint64_t at) {
  append_us_of_ns(out, at > s.origin_ns ? at - s.origin_ns : 0);
}

// Process and thread ids of the tracks: the domain's and the thread
// number's, plus one (viewers treat 0 as no process or thread).
void append_track_ids(std::string& out, const trace_track& t) {
  out += "\"pid\":" + num(t.domain + 1) + ",\"tid\":" + num((long long)t.number + 1);
}

struct trace_slice {
  const char* name;
  uint64_t from, to;
  bool open;  // still under way when the snapshot was taken
};

const char* const RUNNING = "running";

void append_slice(std::string& out, const trace_snapshot& s, const trace_track& t, const trace_slice& sl) {
  out += ",\n{\"ph\":\"X\",\"cat\":\"kest\",\"name\":\"";
  out += sl.name;
  out += "\",";
  append_track_ids(out, t);
  out += ",\"ts\":";
  append_at(out, s, sl.from);
  out += ",\"dur\":";
  append_us_of_ns(out, sl.to - sl.from);
  if (sl.open) out += ",\"args\":{\"open\":true}";
  out += "}";
}

// A thread's slices: "running" from RESUMED to SUSPENDED, "waiting for the
// runtime" from READY to RESUMED, "blocked" from SUSPENDED to a later READY
// (a yield's hand-over has none); a step whose start the ring no longer holds
// gives no slice, and one still open at `now` ends there, marked open.
std::vector<trace_slice> slices_of(const trace_track& t, uint64_t now) {
  std::vector<trace_slice> out;
  enum { NONE, WAITING, RUNNING_STATE, BLOCKED } state = NONE;
  uint64_t since = 0;
  for (const trace_record& rec : t.records) {
    switch (rec.kind) {
      case KEST_THREAD_EVENT_READY:
        if (state == BLOCKED && rec.at > since) out.push_back({"blocked", since, rec.at, false});
        state = WAITING;
        since = rec.at;
        break;
      case KEST_THREAD_EVENT_RESUMED:
        if (state == WAITING) out.push_back({"waiting for the runtime", since, rec.at, false});
        state = RUNNING_STATE;
        since = rec.at;
        break;
      case KEST_THREAD_EVENT_SUSPENDED:
        if (state == RUNNING_STATE) out.push_back({RUNNING, since, rec.at, false});
        state = BLOCKED;
        since = rec.at;
        break;
      case KEST_THREAD_EVENT_EXITED:
        state = NONE;
        break;
      default:
        break;
    }
  }
  static const char* const open_names[] = {nullptr, "waiting for the runtime", RUNNING, "blocked"};
  if (state != NONE && now > since) out.push_back({open_names[state], since, now, true});
  return out;
}

// The rings are copied one after another while threads run, and a thread
// appends a step after it happened (a SUSPENDED after the runtime is given
// up): a copy can hold a later holder's RESUMED without the SUSPENDED before
// it. Each domain's holders' intervals never overlap, so an open "running"
// slice ended, at the latest, where another thread of its domain next began
// to run: it is cut there. The snapshot then keeps the rule it promises.
void cut_open_running_slices(const trace_snapshot& s, std::vector<std::vector<trace_slice>>& slices) {
  for (size_t i = 0; i < s.tracks.size(); i++) {
    for (trace_slice& sl : slices[i]) {
      if (!sl.open || sl.name != RUNNING) continue;
      for (size_t j = 0; j < s.tracks.size(); j++) {
        if (j == i || s.tracks[j].domain != s.tracks[i].domain) continue;
        for (const trace_slice& other : slices[j])
          if (other.name == RUNNING && other.from > sl.from && other.from < sl.to) sl.to = other.from;
      }
    }
  }
}

void append_instant(std::string& out, const trace_snapshot& s, const trace_track& t, const char* name,
                    uint64_t at) {
  out += ",\n{\"ph\":\"i\",\"s\":\"t\",\"cat\":\"kest\",\"name\":\"";
  out += name;
  out += "\",";
  append_track_ids(out, t);
  out += ",\"ts\":";
  append_at(out, s, at);
}

void append_thread(std::string& out, const trace_snapshot& s, const trace_track& t,
                   const std::vector<trace_slice>& slices) {
  out += ",\n{\"ph\":\"M\",\"name\":\"thread_name\",";
  append_track_ids(out, t);
  out += ",\"args\":{\"name\":";
  std::string label = "thread " + num((long long)t.number);
  if (!t.name.empty()) label += " (" + t.name + ")";
  append_json_string(out, label);
  out += ",\"thread_number\":" + num((long long)t.number) + ",\"domain\":" + num(t.domain) +
         ",\"dropped_events\":" + num((long long)t.dropped) + "}}";
  out += ",\n{\"ph\":\"M\",\"name\":\"thread_sort_index\",";
  append_track_ids(out, t);
  out += ",\"args\":{\"sort_index\":" + num((long long)t.number) + "}}";
  for (const trace_slice& sl : slices) append_slice(out, s, t, sl);
  for (const trace_record& rec : t.records) {
    if (rec.kind == KEST_THREAD_EVENT_OVERRUN) {
      append_instant(out, s, t, "overrun", rec.at);
      out += ",\"args\":{\"held_ms\":" + num(rec.detail) + "}}";
    } else if (rec.kind == KEST_THREAD_EVENT_TICK || rec.kind == KEST_THREAD_EVENT_INTERRUPTED) {
      append_instant(out, s, t, rec.kind == KEST_THREAD_EVENT_TICK ? "tick" : "interrupt", rec.at);
      out += "}";
    }
  }
}

// Domain `domain`'s counter track: how many of its threads wait for the
// runtime (from a READY to the RESUMED after it), at each moment that count
// changes. A thread whose ring no longer holds the READY of its wait is not
// counted in it.
void append_waiting_counter(std::string& out, const trace_snapshot& s, int32_t domain) {
  std::vector<std::pair<uint64_t, int>> steps;  // (time, +1 or -1)
  for (const trace_track& t : s.tracks) {
    if (t.domain != domain) continue;
    bool waiting = false;
    for (const trace_record& rec : t.records) {
      if (rec.kind == KEST_THREAD_EVENT_READY && !waiting) steps.push_back({rec.at, +1});
      if (rec.kind == KEST_THREAD_EVENT_RESUMED && waiting) steps.push_back({rec.at, -1});
      if (rec.kind == KEST_THREAD_EVENT_READY) waiting = true;
      if (rec.kind == KEST_THREAD_EVENT_RESUMED) waiting = false;
    }
  }
  std::sort(steps.begin(), steps.end());
  int waiting = 0, shown = -1;
  for (size_t i = 0; i < steps.size(); i++) {
    waiting += steps[i].second;
    // One sample per moment: the count once every step at it is taken.
    if (i + 1 < steps.size() && steps[i + 1].first == steps[i].first) continue;
    if (waiting == shown) continue;
    shown = waiting;
    out += ",\n{\"ph\":\"C\",\"cat\":\"kest\",\"name\":\"threads waiting for the runtime\",\"pid\":" +
           num(domain + 1) + ",\"tid\":0,\"ts\":";
    append_at(out, s, steps[i].first);
    out += ",\"args\":{\"waiting\":" + num(waiting) + "}}";
  }
}

void append_process_name(std::string& out, int32_t domain) {
  out += "{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":" + num(domain + 1) +
         ",\"tid\":0,\"args\":{\"name\":\"kest domain " + num(domain) + "\"}}";
}

}  // namespace

std::string trace_format_json(const trace_snapshot& s) {
  std::string out = "{\"displayTimeUnit\":\"ms\",\"otherData\":{\"producer\":\"kest-threads\",";
  out += "\"clock\":\"CLOCK_MONOTONIC\",\"origin_ns\":" + num((long long)s.origin_ns) +
         ",\"written_ns\":" + num((long long)s.written_ns) + ",\"pid\":" + num(s.pid) +
         ",\"dropped_events\":" + num((long long)s.dropped) + "},\n\"traceEvents\":[";
  // Domains first, so every track below has its process named; a trace of
  // no thread still names domain 0, so that a viewer opens it.
  std::vector<int32_t> domains;
  for (const trace_track& t : s.tracks) domains.push_back(t.domain);
  std::sort(domains.begin(), domains.end());
  domains.erase(std::unique(domains.begin(), domains.end()), domains.end());
  if (domains.empty()) {
    out += "\n";
    append_process_name(out, 0);
  }
  for (size_t i = 0; i < domains.size(); i++) {
    out += i == 0 ? "\n" : ",\n";
    append_process_name(out, domains[i]);
  }
  std::vector<std::vector<trace_slice>> slices;
  slices.reserve(s.tracks.size());
  for (const trace_track& t : s.tracks) slices.push_back(slices_of(t, s.written_ns));
  cut_open_running_slices(s, slices);
  for (size_t i = 0; i < s.tracks.size(); i++) append_thread(out, s, s.tracks[i], slices[i]);
  for (int32_t d : domains) append_waiting_counter(out, s, d);
  out += "\n]}\n";
  return out;
}
