// Two domains of the kest host runtime working together.
//
// Domain "squares" builds a list of squares on the heap, collects, and
// returns a closure that looks squares up in that list. Domain "reader",
// started at the same time, joins "squares", calls the closure it got, and
// returns a closure of its own over a summary string. The main domain calls
// that one. Every collection runs over all the domains that are running.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "kest/kest.h"

namespace {

constexpr intptr_t kSquares = 20000;
const auto start_time = std::chrono::steady_clock::now();

void say(const char* fmt, const std::string& text) {
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_time).count();
  kest_gc_counters gc = kest_gc_stats();
  std::printf("%7.1f ms  domain %d  %-60s  [collections %" PRIu64 ", live blocks %" PRIu64 "]\n", ms,
              kest_state->id, (std::string(fmt) + text).c_str(), gc.collections, gc.live_blocks);
  std::fflush(stdout);
}

// Unreachable blocks, so that the collector has something to free.
void make_garbage(int blocks) {
  for (int i = 0; i < blocks; i++) kest_alloc_3(0, kest_value_of_int(i), kest_unit, kest_unit);
}

// env: a list of (square, rest) cells; arg: an index.
value nth_square(value list, value index) {
  for (intptr_t k = kest_int_of_value(index); k > 0 && kest_is_block(list); k--) list = kest_field(list, 1);
  if (!kest_is_block(list)) kest_invalid_argument("nth_square: index past the end");
  return kest_field(list, 0);
}

value squares_domain(value /*env*/, value /*unit*/) {
  value list = kest_unit;
  kest_local_roots roots(list);
  for (intptr_t i = kSquares - 1; i >= 0; i--) {
    list = kest_alloc_2(0, kest_value_of_int(i * i), list);
    if (i % 1000 == 0) make_garbage(2000);
  }
  say("built a list of squares: ", std::to_string(kSquares) + " cells");
  kest_collect();
  say("collected; the list is still whole", "");
  return kest_alloc_closure(nth_square, list);
}

// env: the summary string; arg: who asks (a string).
value describe(value summary, value who) {
  std::string text = std::string(kest_string_bytes(who)) + " hears: " + kest_string_bytes(summary);
  return kest_alloc_string(text.c_str());
}

value reader_domain(value squares_handle, value /*unit*/) {
  kest_local_roots roots(squares_handle);
  say("waiting for the squares domain", "");
  value lookup = kest_domain_join(squares_handle);
  kest_local_roots more(lookup);
  say("got the squares domain's closure", "");
  std::string summary;
  for (intptr_t k : {intptr_t{3}, intptr_t{12}, intptr_t{999}, kSquares - 1}) {
    value sq = kest_callback(lookup, kest_value_of_int(k));
    make_garbage(5000);
    summary += (summary.empty() ? "" : ", ") + std::to_string(k) + "^2=" + std::to_string(kest_int_of_value(sq));
  }
  value past_end = kest_callback_exn(lookup, kest_value_of_int(kSquares));
  if (kest_is_exception_result(past_end)) {
    char* text = kest_format_exception(kest_exception_of_result(past_end));
    say("asking past the end raised ", text ? text : "?");
    kest_stat_free(text);
  }
  kest_collect();
  say("looked up: ", summary);
  return kest_alloc_closure(describe, kest_alloc_string(summary.c_str()));
}

}  // namespace

int main() {
  kest_runtime_init(nullptr);
  say("runtime up", "");

  value squares = kest_domain_spawn(kest_alloc_closure(squares_domain, kest_unit));
  kest_local_roots roots(squares);
  value reader = kest_domain_spawn(kest_alloc_closure(reader_domain, squares));
  kest_local_roots more(reader);
  say("spawned two domains; running now: ", std::to_string(kest_num_domains_running.load()));

  value describe_closure = kest_domain_join(reader);
  kest_local_roots result(describe_closure);
  value answer = kest_callback(describe_closure, kest_alloc_string("main"));
  say("", kest_string_bytes(answer));

  // The handles and results kept the squares alive; with all of them dropped
  // the collector frees them (the loop allows for a lag of a collection or
  // two while handles themselves are swept).
  squares = reader = describe_closure = answer = kest_unit;
  for (int round = 1; round <= 5 && kest_gc_stats().live_blocks > 1000; round++) {
    kest_collect();
    say("dropped every handle and result; collection ", std::to_string(round));
  }
  kest_gc_counters gc = kest_gc_stats();
  std::printf("done: %" PRIu64 " collections, %" PRIu64 " blocks live, %d domain running\n", gc.collections,
              gc.live_blocks, kest_num_domains_running.load());
  return 0;
}
