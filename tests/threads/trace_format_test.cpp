// The trace file's text from hand-made snapshots: each case's events, as a
// viewer reads them, against what the steps of its tracks mean.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kest/threads.h"
#include "st_trace_format.h"

namespace {

using json = nlohmann::json;

// Not zero, so that an absolute time left in the output shows: a step at 6000 ns must read as 1 us
// in the file, not 6.
constexpr uint64_t ORIGIN = 5000;  // ns: the file's time 0
// An event k microseconds after the origin.
trace_record at(double k, int32_t kind, uint32_t detail = 0) {
  // Records hold nanoseconds, so at(3) gives 5000 + 3000 = 8000. k must not be negative, as the
  // cast to an unsigned type would be undefined.
  return {ORIGIN + (uint64_t)(k * 1000), kind, detail};
}
constexpr int32_t READY = KEST_THREAD_EVENT_READY, RESUMED = KEST_THREAD_EVENT_RESUMED,
                  SUSPENDED = KEST_THREAD_EVENT_SUSPENDED, EXITED = KEST_THREAD_EVENT_EXITED,
                  TICK = KEST_THREAD_EVENT_TICK, INTERRUPTED = KEST_THREAD_EVENT_INTERRUPTED,
                  OVERRUN = KEST_THREAD_EVENT_OVERRUN;

// %g drops trailing zeros and keeps six significant digits, so 3.0 reads "3" and the rounding
// noise of a start plus a duration disappears. Times in the cases have to stay short enough for
// six digits.
std::string us(const json& v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%g", v.get<double>());
  return buf;
}

// One line per event of the file, in a viewer's terms.
std::vector<std::string> lines_of(const json& trace) {
  std::vector<std::string> out;
  for (const json& e : trace.at("traceEvents")) {
    // at() throws when a key is absent, so an event without ph, name, pid or tid fails the test.
    // The lookups with [] below are on a const value, where the key has to exist.
    const std::string ph = e.at("ph"), name = e.at("name");
    const std::string ids = std::to_string(e.at("pid").get<int>()) + "/" + std::to_string(e.at("tid").get<int>());
    std::string line;
    if (ph == "M" && name == "process_name") {
      line = "process " + ids + " " + e["args"]["name"].get<std::string>();
    } else if (ph == "M" && name == "thread_name") {
      const json& a = e["args"];
      // dump() keeps the JSON type visible: a number written as a string would appear in quotes
      // and not match.
      line = "track " + ids + " " + a["name"].get<std::string>() + " number=" + a["thread_number"].dump() +
             " domain=" + a["domain"].dump() + " dropped=" + a["dropped_events"].dump();
    } else if (ph == "M" && name == "thread_sort_index") {
      line = "sort " + ids + " " + e["args"]["sort_index"].dump();
    } else if (ph == "X") {
      // The file stores a start and a duration, while the line shows both ends: ts 2 with dur 3
      // reads [2,5].
      const double from = e.at("ts"), dur = e.at("dur");
      line = name + " " + ids + " [" + us(e["ts"]) + "," + us(json(from + dur)) + "]";
      // The flag is optional. Without args, or without "open" in them, the slice counts as closed.
      if (e.contains("args") && e["args"].value("open", false)) line += " open";
    } else if (ph == "i") {
      line = name + " " + ids + " @" + us(e["ts"]);
      if (e.contains("args")) line += " held_ms=" + e["args"]["held_ms"].dump();
    } else if (ph == "C") {
      line = "waiting " + ids + " @" + us(e["ts"]) + " =" + e["args"]["waiting"].dump();
    } else {
      // An event of any other kind becomes a line that no case expects, so it fails the comparison
      // instead of being skipped.
      line = "unknown " + e.dump();
    }
    out.push_back(line);
  }
  // The order of events in the file is left free, but duplicates stay, so an event written twice
  // still fails.
  std::sort(out.begin(), out.end());
  return out;
}

trace_track track(uintptr_t number, int32_t domain, std::string name, std::vector<trace_record> records,
                  uint64_t dropped = 0) {
  return {number, domain, std::move(name), dropped, std::move(records)};
}

struct format_case {
  const char* what;
  std::vector<trace_track> tracks;
  // Microseconds after ORIGIN, the same scale as at(). A step with no later end is drawn up to
  // here, as in "running 1/1 [4,6] open" with 6.
  double written_us;
  std::vector<std::string> expected;  // every line of the file, in any order
};

// In the ids, the process is the domain plus 1 and the track is the thread number plus 1, so
// thread 3 of domain 0 is 1/4; tid 0 carries the process name and the counter. A counter sample
// appears where the number of waiting threads changes: READY at 1 gives 1, RESUMED at 2 gives 0. A
// RESUMED with no READY before it gives no sample, and a SUSPENDED with EXITED at the same time
// gives no blocked slice.
const std::vector<format_case> cases = {
    {"no thread: domain 0 is still named, so that a viewer opens the file",
     {},
     1,
     {"process 1/0 kest domain 0"}},
    {"each step of a thread that waits, runs, blocks, runs again and exits",
     {track(3, 0, "worker",
            {at(1, READY), at(2, RESUMED), at(5, SUSPENDED), at(8, READY), at(9, RESUMED), at(11, SUSPENDED),
             at(11, EXITED)})},
     20,
     {"process 1/0 kest domain 0", "track 1/4 thread 3 (worker) number=3 domain=0 dropped=0", "sort 1/4 3",
      "waiting for the runtime 1/4 [1,2]", "running 1/4 [2,5]", "blocked 1/4 [5,8]",
      "waiting for the runtime 1/4 [8,9]", "running 1/4 [9,11]", "waiting 1/0 @1 =1", "waiting 1/0 @2 =0",
      "waiting 1/0 @8 =1", "waiting 1/0 @9 =0"}},
    {"a yield's hand-over has no blocked slice, and the step under way ends at the write, open",
     {track(0, 0, "", {at(1, RESUMED), at(3, SUSPENDED), at(3, READY), at(4, RESUMED)})},
     6,
     {"process 1/0 kest domain 0", "track 1/1 thread 0 number=0 domain=0 dropped=0", "sort 1/1 0",
      "running 1/1 [1,3]", "waiting for the runtime 1/1 [3,4]", "running 1/1 [4,6] open", "waiting 1/0 @3 =1",
      "waiting 1/0 @4 =0"}},
    {"a ring that lost a step's start shows no slice for that step, and counts the loss",
     {track(9, 0, "", {at(2, SUSPENDED), at(4, READY), at(5, RESUMED), at(7, SUSPENDED), at(7, EXITED)}, 40)},
     10,
     {"process 1/0 kest domain 0", "track 1/10 thread 9 number=9 domain=0 dropped=40", "sort 1/10 9",
      "blocked 1/10 [2,4]", "waiting for the runtime 1/10 [4,5]", "running 1/10 [5,7]", "waiting 1/0 @4 =1",
      "waiting 1/0 @5 =0"}},
    {"an open running slice ends where another thread of its domain began to run, not one of another domain",
     {track(1, 0, "a", {at(1, RESUMED)}), track(2, 0, "b", {at(1, READY), at(4, RESUMED)}),
      track(3, 1, "c", {at(2, RESUMED)})},
     10,
     {"process 1/0 kest domain 0", "process 2/0 kest domain 1",
      "track 1/2 thread 1 (a) number=1 domain=0 dropped=0", "sort 1/2 1",
      "track 1/3 thread 2 (b) number=2 domain=0 dropped=0", "sort 1/3 2",
      "track 2/4 thread 3 (c) number=3 domain=1 dropped=0", "sort 2/4 3", "running 1/2 [1,4] open",
      "waiting for the runtime 1/3 [1,4]", "running 1/3 [4,10] open", "running 2/4 [2,10] open",
      "waiting 1/0 @1 =1", "waiting 1/0 @4 =0"}},
    {"ticks, interrupts and overruns are instants on their thread's track",
     {track(4, 2, "", {at(1, RESUMED), at(3, TICK), at(4, INTERRUPTED), at(5, OVERRUN, 120), at(6, SUSPENDED)})},
     8,
     {"process 3/0 kest domain 2", "track 3/5 thread 4 number=4 domain=2 dropped=0", "sort 3/5 4",
      "running 3/5 [1,6]", "blocked 3/5 [6,8] open", "tick 3/5 @3", "interrupt 3/5 @4", "overrun 3/5 @5 held_ms=120"}},
};

TEST(TraceFormat, EachSnapshotGivesTheSlicesInstantsAndCountersItsStepsMean) {
  for (const format_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The total of 7 dropped events is independent of the tracks' own counts: the case whose track
    // lost 40 still expects 7, so the total has to come from the snapshot and not from a sum over
    // tracks.
    const trace_snapshot s{ORIGIN, ORIGIN + (uint64_t)(c.written_us * 1000), 4321, 7, c.tracks};
    const json trace = json::parse(trace_format_json(s));  // throws, failing the test, on malformed text
    std::vector<std::string> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    // EXPECT rather than ASSERT, so one mismatch does not hide the results of the later cases.
    EXPECT_EQ(lines_of(trace), expected);
    EXPECT_EQ(trace["otherData"]["origin_ns"], ORIGIN);
    EXPECT_EQ(trace["otherData"]["written_ns"], s.written_ns);
    EXPECT_EQ(trace["otherData"]["pid"], 4321);
    EXPECT_EQ(trace["otherData"]["dropped_events"], 7);
  }
}

TEST(TraceFormat, ThreadNamesOfAnyBytesStayValidJson) {
  // A raw quote or backslash would break the JSON string, raw control characters are not allowed
  // in one, and a lone 0xff is not valid UTF-8, so the parser would reject each unless it is
  // escaped.
  const std::string raw = std::string("a\"b\\c\x01\n") + (char)0xff + "}";
  // The track has no records and the write is at the origin, yet its name event is still expected.
  const trace_snapshot s{ORIGIN, ORIGIN, 1, 0, {track(7, 0, raw, {})}};
  const json trace = json::parse(trace_format_json(s));
  // Stays empty if the file has no thread_name event, which then fails the comparison below.
  std::string label;
  for (const json& e : trace["traceEvents"])
    if (e["name"] == "thread_name") label = e["args"]["name"];
  // Each byte outside printable ASCII is one escaped code point.
  EXPECT_EQ(label, "thread 7 (a\"b\\c\x01\n\xc3\xbf})");
}

}  // namespace
