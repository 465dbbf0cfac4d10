// Small process-wide facilities: warnings, debugger flag, error strings,
// thread tokens and the clock.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "internal.h"

int kest_debugger_in_use = 0;

namespace {
std::atomic<int> g_warnings{-1};  // -1: take the runtime parameter
thread_local char t_token_anchor;
}  // namespace

int kest_runtime_warnings_active(void) {
  int w = g_warnings.load(std::memory_order_relaxed);
  return w < 0 ? kest_params->runtime_warnings : w;
}

void kest_set_runtime_warnings(int on) { g_warnings.store(on ? 1 : 0, std::memory_order_relaxed); }

void runtime_warnings_init(kest_runtime_params& params) {
  const char* text = getenv(KEST_RUNTIME_WARNINGS_VARIABLE);
  if (text == nullptr) return;
  if (strcmp(text, "1") == 0) params.runtime_warnings = 1;
  else if (strcmp(text, "0") == 0) params.runtime_warnings = 0;
  // The value itself is not echoed: it may hold anything.
  else fprintf(stderr, "[kest] %s ignored: 1 turns runtime warnings on, 0 off\n", KEST_RUNTIME_WARNINGS_VARIABLE);
}

const char* kest_strerror(int err, char* buf, size_t len) {
  // GNU strerror_r may return a static string instead of filling buf.
  return strerror_r(err, buf, len);
}

uintptr_t thread_token(void) { return (uintptr_t)&t_token_anchor; }

uint64_t monotonic_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}
