// The stress driver's shared pieces: the run's settings, operation counts,
// violations, the per-thread random streams and the checks every part of the
// mix reports into.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "kest/kest.h"

#if defined(__SANITIZE_THREAD__)
#define STRESS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STRESS_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define STRESS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STRESS_ASAN 1
#endif
#endif

namespace stress {

#if defined(STRESS_TSAN)
constexpr bool under_tsan = true;
#else
constexpr bool under_tsan = false;
#endif
#if defined(STRESS_ASAN)
constexpr bool under_asan = true;
#else
constexpr bool under_asan = false;
#endif
#if defined(STRESS_TSAN) || defined(STRESS_ASAN)
constexpr bool under_sanitizer = true;
#else
constexpr bool under_sanitizer = false;
#endif

// What one run does. Written by main before any other thread starts.
struct settings {
  uint64_t seed = 1;
  std::string scenario = "mix";
  double seconds = 20;       // the mix's time budget
  uint64_t max_ops = 2000000;  // the mix's operation budget (all kinds)
  bool quick = false;        // scenarios at a tenth of their size (the sanitizer builds' short form)
};
extern settings config;

enum op_kind {
  OP_CREATE,           // thread from a closure
  OP_SPAWN,            // thread from a C++ callable
  OP_JOIN,
  OP_YIELD,
  OP_BLOCKING,         // a blocking section around a sleep
  OP_MUTEX,            // the shared counter incremented under the module mutex
  OP_CONDITION,        // one hand-over of a condition ping-pong
  OP_COLLECT,          // a forced collection
  OP_ALLOC,            // an allocation burst (a list built and checked)
  OP_CHANNEL,          // a record written through the shared channel
  OP_NATIVE_REGISTER,  // a native thread registered, ran, unregistered
  OP_NATIVE_JOIN,      // a language thread joined a native thread's descriptor
  OP_SIGNAL_SENT,
  OP_SIGNAL_HANDLED,
  OP_SIGNAL_LOST_TSAN, // a delivery ThreadSanitizer never passed on (see signals.cpp)
  OP_DOMAIN,           // a domain spawned and joined
  OP_FORK,
  OP_PTHREAD_EXIT,     // a language thread that ended through pthread_exit
  OP_CANCEL,           // a language thread cancelled in a blocking section, then joined
  OP_NATIVE_ALTSTACK,  // a native thread's own signal stack kept across a registration
  OP_QUEUE,            // a value through a kit queue (pushed once, popped once)
  OP_SEMAPHORE,        // a kit semaphore held and given back
  OP_BARRIER,          // a party through one round of a kit barrier
  OP_INTERRUPT,        // a thread interrupted in a chosen state, raised once, its state checked
  OP_TIMED_WAIT,       // a timed join or condition wait that ran out
  OP_SLEEP,            // a short sleep
  OP_COUNT
};

void count(op_kind kind, uint64_t n = 1);
uint64_t counted(op_kind kind);
// Operations of every kind so far (the mix's budget).
uint64_t total_ops();

// Records and prints a broken invariant; the run fails with it.
void violation(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
uint64_t violations();

// The mix winds down once its time or operation budget is spent.
void set_deadline(double seconds);
bool budget_spent();

// A small fast generator (splitmix64): each thread draws from its own stream,
// derived from the run's seed and a stream number the creator picks.
struct rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  bool chance(unsigned percent) { return below(100) < percent; }
};
rng stream(uint64_t number);
// A fresh stream number for a thread about to be made.
uint64_t next_stream();

// ---- at most one thread of a domain runs language code ---------------------
// Held around every stretch of language code between two safepoints: it
// claims the domain's "inside" slot for the calling thread, and a slot found
// taken is a violation (two threads of one domain inside at once). A stretch
// never contains a call that may switch threads.
class language_section {
 public:
  language_section();
  ~language_section();
  language_section(const language_section&) = delete;
  language_section& operator=(const language_section&) = delete;

 private:
  int domain_;
  uint64_t me_;
};
// Whether the calling thread is one the driver runs code in (main, language
// and native threads): a signal handler must never run anywhere else.
void mark_driver_thread();
bool is_driver_thread();

// ---- every closure runs once, thread numbers are unique --------------------
// A task is one thread the driver makes; -1 when the run has made as many as
// it can track (the caller then makes none).
int new_task();
void task_ran(int task);
void record_thread_number(intptr_t number);
uint64_t thread_numbers_recorded();
void check_tasks();

// ---- the shared counter -----------------------------------------------------
// Guarded by the module mutex counter_mutex(); `expected` counts increments
// outside it.
void make_counter();
value counter_mutex();
value counter_condition();
void counter_increment();
void check_counter();

// ---- waiting without timing -------------------------------------------------
// Holding the runtime: gives it up between tests of `done` (so other threads
// run and signal handlers get their safepoints), until it holds or `limit`
// passes. Returns whether it held.
bool wait_inside(const std::function<bool()>& done, std::chrono::seconds limit);
void pause_outside(unsigned microseconds);  // a blocking section around a sleep

}  // namespace stress
