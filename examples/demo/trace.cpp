// The timeline trace of the whole demo: where it went and what it holds.
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "demo.h"
#include "kest/thread.h"

namespace {

std::string trace_path;

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

}  // namespace

void start_demo_trace() {
  // A path chosen in the environment was taken at initialization.
  if (const char* chosen = getenv("KEST_THREAD_TRACE"); chosen != nullptr && chosen[0] != '\0') {
    trace_path = chosen;
    return;
  }
  // Beside the demo's executable (the build directory), not in the sources.
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = ".";
  if (n > 0) {
    exe[n] = '\0';
    dir = exe;
    dir = dir.substr(0, dir.rfind('/'));
  }
  trace_path = dir + "/kest-demo-trace.json";
  kest::thread::start_trace(trace_path.c_str());
}

demo_result show_trace() {
  heading("Timeline trace",
          "Every section above was recorded as a timeline: a track per thread,\n"
          "   grouped by domain, with slices running / waiting for the runtime /\n"
          "   blocked, and instants for ticks and overruns (docs/tracing.md).");
  kest::thread::write_trace();
  std::ifstream in(trace_path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string json = text.str();
  const int running = occurrences(json, "\"name\":\"running\"");
  const int waiting = occurrences(json, "\"name\":\"waiting for the runtime\"");
  const int blocked = occurrences(json, "\"name\":\"blocked\"");
  const int tracks = occurrences(json, "\"name\":\"thread_name\"");
  const int overruns = occurrences(json, "\"name\":\"overrun\"");
  const int counted = occurrences(json, "\"name\":\"threads waiting for the runtime\"");
  // Shown from the current directory when it is below it, and cut to fit a
  // terminal line.
  std::string shown = trace_path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) != nullptr && shown.rfind(std::string(cwd) + "/", 0) == 0)
    shown = shown.substr(strlen(cwd) + 1);
  if (shown.size() > 64) shown = "..." + shown.substr(shown.size() - 61);
  say("   written to %s\n", shown.c_str());
  say("   open it in https://ui.perfetto.dev (Open trace file) or chrome://tracing\n");
  char figure[160];
  snprintf(figure, sizeof figure, "%d tracks: %d running, %d waiting, %d blocked slices", tracks,
           running, waiting, blocked);
  say("   threads waiting for the runtime, a counter track: %d samples\n", counted);
  say("   overrun instants: %d (the cruncher's, on its track)\n", overruns);
  say("\n   %s\n", figure);
  return {"trace", figure, tracks > 0 && running > 0 && waiting > 0 && blocked > 0 && overruns >= 1 && counted > 0};
}
