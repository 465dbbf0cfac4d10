// The timeline trace: the file's slices against the events the hooks
// reported, its bounded rings, and how the file is named, made and reported.
#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "events_timeline.h"
#include "st_trace.h"
#include "thread_test_support.h"

namespace {

using kt::ThreadsTest;
using json = nlohmann::json;

// A fresh directory, removed with what is in it at the end of the test.
struct temp_dir {
  std::string path;
  temp_dir() {
    char templ[] = "/tmp/kest-trace-XXXXXX";
    path = mkdtemp(templ);
  }
  ~temp_dir() {
    // The file is written again at exit: not into a directory that is gone.
    kest_thread_trace_start("/dev/null");
    (void)!system(("rm -rf '" + path + "'").c_str());
  }
};

json read_json(const std::string& path) {
  std::ifstream in(path);
  return json::parse(in);  // throws, failing the test, on anything malformed
}

using slice = std::tuple<std::string, uint64_t, uint64_t>;  // name, from, to (ns)

// The complete slices of thread `number`'s track.
std::vector<slice> slices_of(const json& trace, uintptr_t number) {
  const uint64_t origin = trace["otherData"]["origin_ns"];
  std::vector<slice> out;
  for (const json& e : trace["traceEvents"]) {
    if (e["ph"] != "X" || e["tid"] != number + 1) continue;
    const uint64_t from = origin + (uint64_t)std::llround(e["ts"].get<double>() * 1000);
    out.emplace_back(e["name"], from, from + (uint64_t)std::llround(e["dur"].get<double>() * 1000));
  }
  std::sort(out.begin(), out.end(), [](const slice& a, const slice& b) { return std::get<1>(a) < std::get<1>(b); });
  return out;
}

// The slices the events of one thread describe: running from RESUMED to
// SUSPENDED, waiting from READY to RESUMED, blocked from SUSPENDED to a later
// READY.
std::vector<slice> slices_from_events(std::vector<kt::recorded_event> mine) {
  // An OVERRUN is an instant within a step, no step of its own.
  std::erase_if(mine, [](const kt::recorded_event& e) { return e.kind == KEST_THREAD_EVENT_OVERRUN; });
  std::vector<slice> out;
  for (size_t i = 1; i < mine.size(); i++) {
    const kt::recorded_event &a = mine[i - 1], &b = mine[i];
    if (a.kind == KEST_THREAD_EVENT_RESUMED && b.kind == KEST_THREAD_EVENT_SUSPENDED)
      out.emplace_back("running", a.at, b.at);
    if (a.kind == KEST_THREAD_EVENT_RESUMED && b.kind == KEST_THREAD_EVENT_TICK && i + 1 < mine.size())
      out.emplace_back("running", a.at, mine[i + 1].at);
    if (a.kind == KEST_THREAD_EVENT_READY && b.kind == KEST_THREAD_EVENT_RESUMED)
      out.emplace_back("waiting for the runtime", a.at, b.at);
    if (a.kind == KEST_THREAD_EVENT_SUSPENDED && b.kind == KEST_THREAD_EVENT_READY && b.at > a.at)
      out.emplace_back("blocked", a.at, b.at);
  }
  std::sort(out.begin(), out.end(), [](const slice& a, const slice& b) { return std::get<1>(a) < std::get<1>(b); });
  return out;
}

const json* thread_name_of(const json& trace, uintptr_t number) {
  for (const json& e : trace["traceEvents"])
    if (e["ph"] == "M" && e["name"] == "thread_name" && e["tid"] == number + 1) return &e;
  return nullptr;
}

TEST_F(ThreadsTest, TraceSlicesAreTheEventsStepsWithTheThreadsNames) {
  temp_dir dir;
  const std::string path = dir.path + "/trace.json";
  ASSERT_EQ(kest_thread_trace_start(path.c_str()), 0);
  kt::timeline_recorder recorder;
  static std::atomic<int> done{0};
  std::map<uintptr_t, std::string> names;
  std::vector<value> threads(2, kest_unit);
  for (value& t : threads) kest_register_global_root(&t);
  ASSERT_EQ(kest_thread_set_switch_interval(2), 0);
  for (int k = 0; k < 2; k++) {
    const std::string name = "worker-" + std::to_string(k);
    threads[k] = kt::spawn([name, &recorder] {
      kest_set_current_thread_name(kest_alloc_string(name.c_str()));
      for (int i = 0; i < 5; i++) {
        kest_blocking_section section;
        usleep(300);
      }
      // Spins until ticks have switched threads or the other is done.
      auto end = std::chrono::steady_clock::now() + kt::DEADLINE;
      while (recorder.seen(KEST_THREAD_EVENT_TICK) < 2 && done.load() == 0 && std::chrono::steady_clock::now() < end)
        kest_poll();
      for (int i = 0; i < 5; i++) kest_thread_yield(kest_unit);
      done++;
    });
    names[(uintptr_t)kt::thread_number(threads[k])] = name;
  }
  for (value& t : threads) kt::join(t);
  kest_thread_set_switch_interval(KEST_THREAD_SWITCH_INTERVAL_DEFAULT_MSEC);
  ASSERT_TRUE(kt::wait_in_runtime([&] { return recorder.seen(KEST_THREAD_EVENT_EXITED) >= 2; }));
  recorder.stop();
  ASSERT_EQ(kest_thread_trace_write_and_wait(), 0);

  const json trace = read_json(path);
  EXPECT_EQ(trace["otherData"]["dropped_events"], 0);
  const std::vector<kt::recorded_event> events = recorder.events();
  for (const auto& [number, name] : names) {
    SCOPED_TRACE(name);
    const std::vector<slice> expected = slices_from_events(kt::of_thread(events, number));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(slices_of(trace, number), expected);
    const json* meta = thread_name_of(trace, number);
    ASSERT_NE(meta, nullptr);
    EXPECT_NE((*meta)["args"]["name"].get<std::string>().find(name), std::string::npos);
    EXPECT_EQ((*meta)["pid"], 1);  // domain 0's track group
  }
  for (value& t : threads) kest_remove_global_root(&t);
}

// An overrun is an instant on its holder's track, within the holder's turn;
// each domain's counter track gives, at each of its samples, exactly how many
// of its threads the events show waiting for the runtime then.
TEST_F(ThreadsTest, TraceShowsOverrunsOnTheHoldersTrackAndTheWaitersPerDomain) {
  temp_dir dir;
  const std::string path = dir.path + "/trace.json";
  ASSERT_EQ(kest_thread_trace_start(path.c_str()), 0);
  ASSERT_EQ(kest_thread_set_switch_interval(5), 0);
  static kt::timeline_recorder* recorder;
  kt::timeline_recorder recording;
  recorder = &recording;
  static std::atomic<bool> holder_done{false}, holder_spinning{false};
  value threads[3] = {kest_unit, kest_unit, kest_unit};
  kest_local_roots roots(threads[0], threads[1], threads[2]);
  // The holder spins natively (no safepoint) until its overrun is reported
  // (a slow build's main thread may overrun first, starting the threads).
  threads[0] = kt::spawn([] {
    const uintptr_t me = (uintptr_t)kt::thread_number(kest_thread_self(kest_unit));
    const auto end = std::chrono::steady_clock::now() + kt::DEADLINE;
    auto overran = [me] {
      for (const kt::recorded_event& e : recorder->events())
        if (e.kind == KEST_THREAD_EVENT_OVERRUN && e.thread == me) return true;
      return false;
    };
    holder_spinning = true;
    while (!overran() && std::chrono::steady_clock::now() < end) {
    }
    holder_done = true;
  });
  // The waiters take turns slowly until the holder spins: a ring that
  // overflowed would hold no READY of its earliest waits, which the
  // recorder still has.
  for (int i = 1; i < 3; i++)
    threads[i] = kt::spawn([] {
      while (!holder_spinning.load()) {
        kest_blocking_section section;
        usleep(1000);
      }
      while (!holder_done.load()) {
        kest_blocking_section section;  // each leave waits for the holder
      }
    });
  for (value t : threads) kt::join(t);
  ASSERT_TRUE(kt::wait_in_runtime([&] { return recording.seen(KEST_THREAD_EVENT_EXITED) >= 3; }));
  recording.stop();
  ASSERT_EQ(kest_thread_trace_write_and_wait(), 0);
  const std::vector<kt::recorded_event> events = recording.events();
  const json trace = read_json(path);
  const uint64_t origin = trace["otherData"]["origin_ns"];
  auto at_ns = [origin](const json& e) { return origin + (uint64_t)std::llround(e["ts"].get<double>() * 1000); };

  const uintptr_t holder = (uintptr_t)kt::thread_number(threads[0]);
  std::vector<uint64_t> overruns;
  for (const json& e : trace["traceEvents"])
    if (e["ph"] == "i" && e["name"] == "overrun" && e["tid"] == holder + 1) {
      EXPECT_EQ(e["pid"], 1);
      EXPECT_TRUE(e["args"].contains("held_ms"));
      overruns.push_back(at_ns(e));
    }
  ASSERT_EQ(overruns.size(), 1u);
  bool within = false;
  for (const slice& s : slices_of(trace, holder))
    within |= std::get<0>(s) == "running" && std::get<1>(s) <= overruns[0] && overruns[0] <= std::get<2>(s);
  EXPECT_TRUE(within) << "the overrun lies in no running slice of its holder";

  // Each sample against the count from the events: threads whose READY is
  // at or before it and whose RESUMED after it.
  std::map<uintptr_t, std::vector<std::pair<uint64_t, uint64_t>>> waits;
  std::map<uintptr_t, uint64_t> ready;
  for (const kt::recorded_event& e : events) {
    if (e.domain != 0) continue;
    if (e.kind == KEST_THREAD_EVENT_READY) ready[e.thread] = e.at;
    if (e.kind == KEST_THREAD_EVENT_RESUMED && ready.count(e.thread)) waits[e.thread].push_back({ready[e.thread], e.at});
  }
  int samples = 0, most = 0;
  for (const json& e : trace["traceEvents"]) {
    if (e["ph"] != "C") continue;
    EXPECT_EQ(e["name"], "threads waiting for the runtime");
    EXPECT_EQ(e["pid"], 1);
    const uint64_t t = at_ns(e);
    int expected = 0;
    for (const auto& [thread, intervals] : waits)
      for (const auto& [from, to] : intervals) expected += from <= t && t < to;
    EXPECT_EQ(e["args"]["waiting"].get<int>(), expected) << "at " << t;
    most = std::max(most, e["args"]["waiting"].get<int>());
    samples++;
  }
  EXPECT_GT(samples, 0);
  EXPECT_GE(most, 2) << "both waiters waited for the spinning holder at once";
}

// The main thread, which has reported nothing since the trace started,
// overruns: the instant still lands on its one track, which it takes over
// at its next event.
TEST_F(ThreadsTest, TraceKeepsTheOverrunOfAThreadThatHadReportedNothingYet) {
  temp_dir dir;
  const std::string path = dir.path + "/trace.json";
  ASSERT_EQ(kest_thread_trace_start(path.c_str()), 0);
  ASSERT_EQ(kest_thread_set_switch_interval(5), 0);
  kt::timeline_recorder recorder(KEST_THREAD_EVENT_OVERRUN);
  value waiter = kest_unit;
  kest_local_roots roots(waiter);
  waiter = kt::spawn([] {});  // waits for the runtime while this thread spins
  const auto end = std::chrono::steady_clock::now() + kt::DEADLINE;
  while (recorder.seen(KEST_THREAD_EVENT_OVERRUN) == 0 && std::chrono::steady_clock::now() < end) {
  }
  kt::join(waiter);
  recorder.stop();
  ASSERT_EQ(kest_thread_trace_write_and_wait(), 0);
  const json trace = read_json(path);
  const uintptr_t me = (uintptr_t)kt::thread_number(kest_thread_self(kest_unit));
  int tracks = 0, overruns = 0;
  for (const json& e : trace["traceEvents"]) {
    if (e["tid"] != me + 1) continue;
    tracks += e["ph"] == "M" && e["name"] == "thread_name";
    overruns += e["ph"] == "i" && e["name"] == "overrun";
  }
  EXPECT_EQ(tracks, 1);
  EXPECT_EQ(overruns, 1);
  EXPECT_EQ(trace["otherData"]["dropped_events"], 0);
  const json* meta = thread_name_of(trace, me);
  ASSERT_NE(meta, nullptr);
  EXPECT_NE((*meta)["args"]["name"].get<std::string>().find("threads_trace"), std::string::npos) << (*meta)["args"];
}

TEST_F(ThreadsTest, TraceRingKeepsTheLatestEventsAndTheFileCountsTheDrops) {
  constexpr int SECTIONS = TRACE_RING_CAPACITY;  // three events each
  temp_dir dir;
  const std::string path = dir.path + "/trace.json";
  ASSERT_EQ(kest_thread_trace_start(path.c_str()), 0);
  value t = kest_unit;
  kest_local_roots roots(t);
  t = kt::spawn([] {
    for (int i = 0; i < SECTIONS; i++) {
      kest_blocking_section section;
    }
  });
  kt::join(t);
  const uintptr_t number = (uintptr_t)kt::thread_number(t);
  const uint64_t reported = 5 + 3 * (uint64_t)SECTIONS;  // start, sections, exit
  json trace;
  ASSERT_TRUE(kt::wait_in_runtime([&] {
    kest_thread_trace_write_and_wait();
    trace = read_json(path);
    const json* meta = thread_name_of(trace, number);
    return meta != nullptr && (*meta)["args"]["dropped_events"] == reported - TRACE_RING_CAPACITY;
  }));
  EXPECT_GE(trace["otherData"]["dropped_events"].get<uint64_t>(), reported - TRACE_RING_CAPACITY);
  const std::vector<slice> kept = slices_of(trace, number);
  EXPECT_LE(kept.size(), (size_t)TRACE_RING_CAPACITY);
  EXPECT_GE(kept.size(), (size_t)TRACE_RING_CAPACITY / 2);  // the latest steps are all there
}

// Threads end in numbers past the ended rings the trace keeps, several at a
// time, so that the oldest ended ring is evicted while other threads are in
// their own last steps, and the eviction's search passes the rings of older
// threads that end meanwhile: nothing is freed under a thread still using
// it, and every event of an evicted ring is counted as dropped.
TEST_F(ThreadsTest, TraceEvictsTheOldestEndedRingsWhileOtherThreadsEnd) {
  constexpr int BATCH = 16, ROUNDS = TRACE_ENDED_RINGS_KEPT / BATCH + BATCH + 2;
  constexpr uint64_t EVENTS_EACH = 5 + 3 * 2;  // start, two sections, exit
  temp_dir dir;
  const std::string path = dir.path + "/trace.json";
  ASSERT_EQ(kest_thread_trace_start(path.c_str()), 0);
  static std::atomic<int> released{BATCH};  // the older threads that may end
  auto make_batch = [](std::vector<value>& batch, bool older) {
    for (int k = 0; k < BATCH; k++)
      batch[k] = kt::spawn([k, older] {
        {
          kest_blocking_section section;
          while (older && released.load() <= k) sched_yield();
        }
        kest_blocking_section section;
      });
  };
  std::vector<value> older(BATCH, kest_unit), batch(BATCH, kest_unit);
  for (value& t : older) kest_register_global_root(&t);
  for (value& t : batch) kest_register_global_root(&t);
  released = 0;
  make_batch(older, true);  // their rings come first in the list
  for (int round = 0; round < ROUNDS; round++) {
    make_batch(batch, false);
    // Once evictions run, one older thread ends beside each batch.
    if (round >= ROUNDS - BATCH - 1) released++;
    for (value& t : batch) kt::join(t);
  }
  for (value& t : older) kt::join(t);
  for (value& t : older) kest_remove_global_root(&t);
  for (value& t : batch) kest_remove_global_root(&t);
  const uint64_t evicted = (uint64_t)(ROUNDS * BATCH + BATCH - TRACE_ENDED_RINGS_KEPT) * EVENTS_EACH;
  json trace;
  // EXITED comes after the runtime is given up, so after the join.
  ASSERT_TRUE(kt::wait_in_runtime([&] {
    kest_thread_trace_write_and_wait();
    trace = read_json(path);
    return trace["otherData"]["dropped_events"] == evicted;
  })) << trace["otherData"]["dropped_events"] << " dropped, not " << evicted;
  size_t tracks = 0;
  for (const json& e : trace["traceEvents"])
    if (e["ph"] == "M" && e["name"] == "thread_name" && e["tid"] != 1) tracks++;  // all but the main thread's
  EXPECT_EQ(tracks, (size_t)TRACE_ENDED_RINGS_KEPT);
}

// Snapshots written while threads run, from a thread outside the runtime:
// in each, the "running" slices of one domain never overlap, the open ones
// included.
TEST_F(ThreadsTest, TraceWrittenWhileThreadsRunShowsOneRunningThreadPerDomain) {
  constexpr int SNAPSHOTS = 40;
  temp_dir dir;
  const std::string path = dir.path + "/trace.json";
  ASSERT_EQ(kest_thread_trace_start(path.c_str()), 0);
  ASSERT_EQ(kest_thread_set_switch_interval(1), 0);
  static std::atomic<bool> stop{false};
  std::vector<value> workers(4, kest_unit);
  for (value& t : workers) kest_register_global_root(&t);
  for (size_t k = 0; k < workers.size(); k++)
    workers[k] = kt::spawn([k] {
      // Spinners that only ticks switch, beside threads that block and yield.
      while (!stop.load()) {
        if (k % 2 == 0) {
          kest_poll();
        } else {
          {
            kest_blocking_section section;
            usleep(50);
          }
          kest_thread_yield(kest_unit);
        }
      }
    });
  std::vector<std::string> overlaps;
  {
    kest_blocking_section section;
    for (int i = 0; i < SNAPSHOTS; i++) {
      if (kest_thread_trace_write() != 0) {
        overlaps.push_back("write failed");
        continue;
      }
      const json trace = read_json(path);
      const uint64_t origin = trace["otherData"]["origin_ns"];
      std::map<int, std::vector<std::tuple<uint64_t, uint64_t, int>>> running;  // per domain
      for (const json& e : trace["traceEvents"]) {
        if (e["ph"] != "X" || e["name"] != "running") continue;
        const uint64_t from = origin + (uint64_t)std::llround(e["ts"].get<double>() * 1000);
        const uint64_t to = from + (uint64_t)std::llround(e["dur"].get<double>() * 1000);
        running[e["pid"]].emplace_back(from, to, e["tid"].get<int>());
      }
      for (auto& [domain, slices] : running) {
        std::sort(slices.begin(), slices.end());
        for (size_t j = 1; j < slices.size(); j++)
          if (std::get<0>(slices[j]) < std::get<1>(slices[j - 1]))
            overlaps.push_back("snapshot " + std::to_string(i) + ": threads " +
                               std::to_string(std::get<2>(slices[j - 1]) - 1) + " and " +
                               std::to_string(std::get<2>(slices[j]) - 1));
      }
    }
  }
  stop = true;
  for (value& t : workers) kt::join(t);
  for (value& t : workers) kest_remove_global_root(&t);
  kest_thread_set_switch_interval(KEST_THREAD_SWITCH_INTERVAL_DEFAULT_MSEC);
  EXPECT_TRUE(overlaps.empty()) << overlaps.size() << " overlaps, the first: " << overlaps[0];
}

// A track is named after the thread's latest name, however the thread took
// it: a live thread and an ended one that named themselves with the OS's
// call after their rings were made.
TEST_F(ThreadsTest, TrackIsNamedAfterTheThreadsLatestName) {
  temp_dir dir;
  const std::string path = dir.path + "/trace.json";
  ASSERT_EQ(kest_thread_trace_start(path.c_str()), 0);
  static std::atomic<int> named{0};
  static std::atomic<bool> release{false};
  value live = kest_unit, ended = kest_unit;
  kest_local_roots roots(live, ended);
  auto naming = [](const char* name, bool park) {
    return [name, park] {
      {
        kest_blocking_section section;  // its ring exists from here on
        prctl(PR_SET_NAME, name);
      }
      named++;
      if (park) kt::wait_in_runtime([] { return release.load(); });
    };
  };
  live = kt::spawn(naming("late-live", true));
  ended = kt::spawn(naming("late-ended", false));
  kt::join(ended);
  ASSERT_TRUE(kt::wait_in_runtime([] { return named.load() == 2; }));
  const struct {
    value thread;
    const char* name;
  } cases[] = {{live, "late-live"}, {ended, "late-ended"}};
  json trace;
  // The ended thread's EXITED, which keeps its name, follows its join.
  ASSERT_TRUE(kt::wait_in_runtime([&] {
    kest_thread_trace_write_and_wait();
    trace = read_json(path);
    const json* meta = thread_name_of(trace, (uintptr_t)kt::thread_number(ended));
    return meta != nullptr && (*meta)["args"]["name"].get<std::string>().find("late-ended") != std::string::npos;
  }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json* meta = thread_name_of(trace, (uintptr_t)kt::thread_number(c.thread));
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ((*meta)["args"]["name"], "thread " + std::to_string(kt::thread_number(c.thread)) + " (" + c.name + ")");
  }
  release = true;
  kt::join(live);
}

// A domain's stop does not write the file (which would hold up the other
// domains and the collector for as long as the write takes); its threads'
// tracks are in the next write.
value domain_with_a_thread(value, value) {
  kt::join(kt::spawn([] {
    kest_blocking_section section;
  }));
  return kest_unit;
}

TEST_F(ThreadsTest, DomainStopLeavesTheTraceToTheNextWrite) {
  temp_dir dir;
  const std::string path = dir.path + "/trace.json";
  ASSERT_EQ(kest_thread_trace_start(path.c_str()), 0);
  value handle = kest_unit;
  kest_local_roots roots(handle);
  handle = kest_domain_spawn(kest_alloc_closure(domain_with_a_thread, kest_unit));
  ASSERT_EQ(kt::protect([&] { kest_domain_join(handle); }), "");
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the stop wrote the file";
  ASSERT_EQ(kest_thread_trace_write_and_wait(), 0);
  const json trace = read_json(path);
  size_t tracks_of_domain_1 = 0;
  for (const json& e : trace["traceEvents"])
    if (e["ph"] == "M" && e["name"] == "thread_name" && e["pid"] == 2) tracks_of_domain_1++;
  EXPECT_EQ(tracks_of_domain_1, 2u);  // its first thread and the one it made
}

// ---- the file ---------------------------------------------------------------

// Started from the environment; the path is a plain name, with characters a
// shell or a format would expand.
TEST(TraceFile, EnvironmentPathIsUsedAsGivenAndWrittenAtCleanup) {
  temp_dir dir;
  const std::string path = dir.path + "/trace %s $(touch x) `y`.json";
  setenv(KEST_TRACE_VARIABLE, path.c_str(), 1);
  umask(022);
  kest_runtime_init(nullptr);
  kest_thread_initialize(kest_unit);
  {
    kest_blocking_section section;
  }
  kest_thread_cleanup(kest_unit);
  trace_wait_for_written();  // the cleanup handed the write over
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const json trace = read_json(path);
  EXPECT_EQ(trace["otherData"]["pid"], (long)getpid());
  EXPECT_FALSE(slices_of(trace, 0).empty());  // the main thread's section
  EXPECT_NE(access((dir.path + "/x").c_str(), F_OK), 0);
}

// Each distinct failure (path and error) is reported once: again for a
// second unwritable file, never twice for one.
// A write asked for by a runtime holder holds up no other thread of its
// domain for the file's writing: the file is a pipe that nobody drains until
// the holder has returned (kest_thread_trace_write: the writer thread writes
// it), or until another thread of the domain has run meanwhile
// (kest_thread_trace_write_and_wait: the runtime is given up). A write that
// kept the runtime would be drained only at the deadline.
TEST_F(ThreadsTest, TraceWriteOfAHolderHoldsUpNoOtherThreadOfItsDomain) {
  temp_dir dir;
  const std::string path = dir.path + "/trace.pipe";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  ASSERT_EQ(kest_thread_trace_start(path.c_str()), 0);
  // More than a pipe holds: the write blocks until it is drained.
  value t = kt::spawn([] {
    for (int i = 0; i < 2000; i++) {
      kest_blocking_section section;
    }
  });
  kt::join(t);
  const struct {
    const char* what;
    int (*write)(void);
    bool waits;  // returns once the file is whole
  } cases[] = {
      {"kest_thread_trace_write", kest_thread_trace_write, false},
      {"kest_thread_trace_write_and_wait", kest_thread_trace_write_and_wait, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);  // so that opening to write does not wait
    ASSERT_GE(reader, 0);
    ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);
    static std::atomic<bool> returned, other_ran, drain_on_cue;
    returned = other_ran = drain_on_cue = false;
    std::string text;
    std::thread drain([&] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!returned.load() && !other_ran.load() && std::chrono::steady_clock::now() < end) usleep(1000);
      drain_on_cue = returned.load() || other_ran.load();
      char buf[65536];
      for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) text.append(buf, (size_t)n);
    });
    value other = kest_unit;
    kest_local_roots root(other);
    other = kt::spawn([] { other_ran = true; });  // ready: runs whenever the runtime is given up
    EXPECT_EQ(c.write(), 0);
    returned = true;
    kt::join(other);
    {
      kest_blocking_section outside;
      drain.join();
    }
    close(reader);
    EXPECT_TRUE(drain_on_cue) << "the pipe was drained only at the deadline: the write held the runtime";
    if (c.waits) {
      EXPECT_TRUE(other_ran.load());
    }
    const json trace = json::parse(text);  // whole: the writer thread's or the caller's, to its end
    EXPECT_GT(trace["traceEvents"].size(), 2000u);
  }
  kest_thread_trace_start("/dev/null");
}

TEST_F(ThreadsTest, TraceFileThatCannotBeWrittenIsReportedOncePerPathAndError) {
  temp_dir dir;
  const std::string missing = dir.path + "/no such directory/trace.json";
  const std::string other = dir.path + "/another missing one/trace.json";
  const std::string is_dir = dir.path;
  const struct {
    const std::string& path;
    int error;
    bool reported;
  } writes[] = {
      {missing, ENOENT, true}, {missing, ENOENT, false}, {other, ENOENT, true},
      {is_dir, EISDIR, true},  {missing, ENOENT, false}, {is_dir, EISDIR, false},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.path);
    ASSERT_EQ(kest_thread_trace_start(w.path.c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kest_thread_trace_write(), w.error);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), w.reported ? 1 : 0) << err;
    if (w.reported) {
      EXPECT_NE(err.find("cannot write the thread trace to " + w.path + ": "), std::string::npos) << err;
    }
  }
  EXPECT_EQ(kest_thread_trace_start(""), EINVAL);
  EXPECT_EQ(kest_thread_trace_start(nullptr), EINVAL);
}

// A fork child writes path.PID with its own threads only, does not follow a
// link planted under that name and reports that refusal (though the parent
// had reported a failure of its own), and uses a path it chose itself as
// given.
TEST_F(ThreadsTest, ForkChildWritesItsOwnTraceAndFollowsNoLinkToIt) {
  temp_dir dir;
  const std::string path = dir.path + "/trace.json";
  ASSERT_EQ(kest_thread_trace_start((dir.path + "/missing/trace.json").c_str()), 0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(kest_thread_trace_write(), ENOENT);  // the parent's report
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(kest_thread_trace_start(path.c_str()), 0);
  kt::start_settled_tick_thread();
  static std::atomic<bool> release{false}, started{false};
  value parked = kest_unit;
  kest_local_roots roots(parked);
  parked = kt::spawn([] {
    started = true;
    kt::wait_in_runtime([] { return release.load(); });
  });
  ASSERT_TRUE(kt::wait_in_runtime([] { return started.load(); }));
  const uintptr_t parked_number = (uintptr_t)kt::thread_number(parked);
  const std::string victim = dir.path + "/victim";
  { std::ofstream(victim) << "untouched"; }
  const std::string chosen = dir.path + "/child-own.json";
  enum child_case { PLAIN, PLANTED_LINK, OWN_PATH };

  for (child_case c : {PLAIN, PLANTED_LINK, OWN_PATH}) {
    pid_t pid = kest_fork();
    if (pid == 0) {
      const std::string suffixed = path + "." + std::to_string(getpid());
      const std::string errors = dir.path + "/stderr." + std::to_string(getpid());
      if (c == PLANTED_LINK && symlink(victim.c_str(), suffixed.c_str()) != 0) _exit(10);
      if (c == OWN_PATH && kest_thread_trace_start(chosen.c_str()) != 0) _exit(16);
      const int err_fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err_fd < 0 || dup2(err_fd, 2) < 0) _exit(17);
      {
        kest_blocking_section section;
      }
      const int rc = kest_thread_trace_write_and_wait();
      if (c == PLANTED_LINK) {
        std::ifstream in(errors);
        const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (rc != ELOOP) _exit(11);
        _exit(said.find("cannot write the thread trace to " + suffixed + ": ") != std::string::npos ? 0 : 18);
      }
      if (rc != 0) _exit(12);
      const std::string written = c == OWN_PATH ? chosen : suffixed;
      if (c == OWN_PATH && access((chosen + "." + std::to_string(getpid())).c_str(), F_OK) == 0) _exit(19);
      const json trace = read_json(written);
      if (trace["otherData"]["pid"] != (long)getpid()) _exit(13);
      if (thread_name_of(trace, parked_number) != nullptr) _exit(14);  // not the child's
      if (thread_name_of(trace, 0) == nullptr) _exit(15);
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = kt::wait_for_child(pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "case " << c;
  }
  std::ifstream in(victim);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "untouched");
  release = true;
  kt::join(parked);
}

// Runtime holders that keep handing writes over, so that the writer thread
// always has one queued: a write from outside the runtime, and one waited
// for, come after the writes handed over before them, and return.
TEST_F(ThreadsTest, WritesWaitedForEndWhileHoldersKeepHandingWritesOver) {
  temp_dir dir;
  const std::string path = dir.path + "/trace.json";
  ASSERT_EQ(kest_thread_trace_start(path.c_str()), 0);
  for (int i = 0; i < 20000; i++) {
    kest_blocking_section section;  // a trace whose write takes a while
  }
  static std::atomic<bool> stop{false};
  static std::atomic<int> handed{0};
  value holders[3] = {kest_unit, kest_unit, kest_unit};
  kest_local_roots roots(holders[0], holders[1], holders[2]);
  for (value& h : holders)
    h = kt::spawn([] {
      while (!stop.load()) {
        if (kest_thread_trace_write() == 0) handed++;
        kest_blocking_section section;
      }
    });
  ASSERT_TRUE(kt::wait_in_runtime([] { return handed.load() >= 10; }));
  std::atomic<int> outside{-1}, waited{-1};
  std::thread writer([&] {
    outside = kest_thread_trace_write();
    waited = kest_thread_trace_write_and_wait();
  });
  const bool returned = kt::wait_in_runtime([&] { return waited.load() != -1; });
  stop = true;  // the writes waited for end now, if they had not
  for (value& h : holders) kt::join(h);
  {
    kest_blocking_section section;
    writer.join();
  }
  EXPECT_TRUE(returned) << "a write waited for the writer thread to be idle";
  EXPECT_EQ(outside.load(), 0);
  EXPECT_EQ(waited.load(), 0);
  {
    kest_blocking_section section;
    trace_wait_for_written();  // the holders' last writes
  }
  EXPECT_NO_THROW(read_json(path));
}

// A child made by fork() itself (not the library's fork) that ends with
// exit(), as after an exec that failed: the trace is its parent's, and the
// writer thread, which the child does not have, may hold its locks. The
// child ends at once and leaves the parent's file alone. The writer is held
// in its write by a pipe nobody reads.
pid_t plain_fork_parent = 0;

TEST_F(ThreadsTest, ChildOfAPlainForkEndsWithoutWritingItsParentsTrace) {
  // Registered before the trace's own handler, so run after it: the child
  // ends there, before a leak checker's handler could take the parent's
  // threads' memory, which the child does not have, for leaks.
  plain_fork_parent = getpid();
  atexit([] {
    if (getpid() != plain_fork_parent) _exit(0);
  });
  temp_dir dir;
  const std::string fifo = dir.path + "/fifo", path = dir.path + "/trace.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int room = fcntl(reader, F_SETPIPE_SZ, 4096);
  ASSERT_GT(room, 0);
  ASSERT_EQ(kest_thread_trace_start(fifo.c_str()), 0);
  for (int i = 0; i < 2000; i++) {
    kest_blocking_section section;  // events enough to fill the pipe many times
  }
  ASSERT_EQ(kest_thread_trace_write(), 0);
  int queued = 0;
  ASSERT_TRUE(kt::wait_in_runtime([&] { return ioctl(reader, FIONREAD, &queued) == 0 && queued >= room; }));
  const auto fork_and_exit = [] {
    const pid_t pid = fork();
    if (pid == 0) exit(0);
    return kt::wait_for_child(pid);
  };
  int status = fork_and_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child hung at exit: " << status;
  // The writer's write goes on and ends: the pipe is read to its end.
  char buffer[4096];
  pollfd p{reader, POLLIN, 0};
  while (poll(&p, 1, 60'000) > 0 && read(reader, buffer, sizeof buffer) > 0) {
  }
  close(reader);
  ASSERT_EQ(kest_thread_trace_start(path.c_str()), 0);
  ASSERT_EQ(kest_thread_trace_write_and_wait(), 0);
  status = fork_and_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_json(path)["otherData"]["pid"], (long)getpid()) << "the child wrote its parent's file";
}

// A language thread cancelled while it writes the trace: the trace stays
// usable (the next write returns) and the file it wrote last is whole.
TEST_F(ThreadsTest, TraceWriterCancelledWhileWritingLeavesTheTraceUsable) {
  temp_dir dir;
  const std::string path = dir.path + "/trace.json";
  ASSERT_EQ(kest_thread_trace_start(path.c_str()), 0);
  static std::atomic<pthread_t> writer{};
  static std::atomic<int> writes{0};
  value t = kest_unit;
  kest_local_roots roots(t);
  t = kt::spawn([] {
    writer = pthread_self();
    // Nearly all of the loop's time, and all of its cancellation points but
    // one, are in the writes.
    for (;;) {
      for (int i = 0; i < 20; i++) {
        kest_thread_trace_write();
        writes++;
      }
      kest_blocking_section section;
      pthread_testcancel();
    }
  });
  ASSERT_TRUE(kt::wait_in_runtime([] { return writes.load() >= 5; }));
  pthread_cancel(writer.load());
  kt::join(t);
  trace_wait_for_written();  // its writes were handed over
  EXPECT_NO_THROW(read_json(path));
  std::atomic<int> rc{-1};
  std::thread next([&rc] { rc = kest_thread_trace_write(); });
  const bool returned = kt::wait_in_runtime([&] { return rc.load() != -1; });
  if (returned) next.join();
  else next.detach();
  ASSERT_TRUE(returned) << "the next write waits for the cancelled writer";
  EXPECT_EQ(rc.load(), 0);
  EXPECT_NO_THROW(read_json(path));
}

}  // namespace
