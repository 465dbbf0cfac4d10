// kest_stress: a randomized, seeded load over the runtime and its threads,
// bounded in time and operations, that checks its own invariants and prints
// the seed that replays it.
//
//   kest_stress [--scenario mix|forks|signals|natives|misuse] [--seed N]
//               [--seconds S] [--ops N] [--quick] [--help]
//
// Exit status 0 when the run did its operations and found no violation, 2
// for a command line it refuses.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "baseline.h"
#include "kest/thread.h"
#include "kest/threads.h"
#include "parts.h"

#if defined(STRESS_TSAN)
// Fork children of a process with threads are part of every run.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace stress {

namespace {

// Far beyond any soak, and within what the deadline's clock can hold.
constexpr double max_seconds = 1e7;

const char* const op_names[OP_COUNT] = {
    "thread create (closure)", "thread create (callable)", "join", "yield", "blocking section",
    "mutex (counter)", "condition hand-over", "forced collection", "allocation burst", "channel record",
    "native register/unregister", "native descriptor joined", "signal sent", "signal handled", "signal lost by ThreadSanitizer",
    "domain spawned and joined", "fork", "thread ended by pthread_exit", "thread cancelled and joined", "native's own signal stack kept",
    "queue value (pushed, popped once)", "semaphore held and released", "barrier round passed",
    "interrupt raised once", "timed wait run out", "sleep"};

// The scenarios, in the order --help lists them; the first is the default.
const struct {
  const char* name;
  const char* what;
} scenarios[] = {
    {"mix", "waves of domains, workers, native threads and forks under signals, until a budget is spent"},
    {"forks", "the process forks again and again while threads switch, block and write"},
    {"signals", "signals sent without pause to threads of three domains that switch and block"},
    {"natives", "native threads register, take the runtime, call in and unregister, round after round"},
    {"misuse", "each mistake an embedder can make at the boundary, in a child process of its own"},
};

const char* const usage_line =
    "usage: kest_stress [--scenario mix|forks|signals|natives|misuse] [--seed N] [--seconds S] [--ops N] "
    "[--quick] [--help]\n";

void help() {
  printf("%s", usage_line);
  printf("A randomized, seeded load over the runtime and its threads that checks its own invariants.\n\n");
  printf("  --scenario NAME  the load to run (default %s):\n", scenarios[0].name);
  for (const auto& s : scenarios) printf("      %-9s %s\n", s.name, s.what);
  printf("  --seed N         the seed of the run's draws, 0 to %llu (default: from the clock); a failing run\n"
         "                   prints the command line that replays it\n",
         (unsigned long long)UINT64_MAX);
  printf("  --seconds S      the mix's time budget, more than 0 and at most %g (default %g)\n", max_seconds,
         settings{}.seconds);
  printf("  --ops N          the mix's operation budget, at least 1 (default %llu)\n",
         (unsigned long long)settings{}.max_ops);
  printf("  --quick          forks, signals and natives at a tenth of their size\n");
  printf("  --help           this text\n\n");
  printf("Exit status: 0 when the run did its operations and found no violation, 1 otherwise, 2 for a command\n"
         "line it cannot run.\n");
  exit(0);
}

[[noreturn]] void refuse(const std::string& why) {
  fprintf(stderr, "kest_stress: %s\n%s", why.c_str(), usage_line);
  exit(2);
}

// Whole decimal numbers only: strtoull alone takes "abc" as 0 and "-1" as
// its largest value, and a mistyped seed would replay another run unsaid.
uint64_t parse_count(const std::string& option, const char* text, uint64_t least) {
  const char* p = text;
  while (*p >= '0' && *p <= '9') p++;
  errno = 0;
  const unsigned long long n = strtoull(text, nullptr, 10);
  if (p == text || *p != '\0') refuse(option + ": '" + text + "' is not a whole number");
  if (errno == ERANGE) refuse(option + ": " + text + " is too large");
  if (n < least) refuse(option + ": " + text + " is less than " + std::to_string(least));
  return n;
}

double parse_seconds(const std::string& option, const char* text) {
  char* end = nullptr;
  const double s = strtod(text, &end);
  if (end == text || *end != '\0') refuse(option + ": '" + text + "' is not a number");
  if (!(s > 0 && s <= max_seconds)) {
    char range[64];
    snprintf(range, sizeof range, " is out of range (more than 0, at most %g)", max_seconds);
    refuse(option + ": " + text + range);
  }
  return s;
}

void parse(int argc, char** argv) {
  config.seed = (uint64_t)time(nullptr) ^ ((uint64_t)clock() << 20);
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) refuse(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") help();
    else if (a == "--seed") config.seed = parse_count(a, next(), 0);
    else if (a == "--scenario") config.scenario = next();
    else if (a == "--seconds") config.seconds = parse_seconds(a, next());
    else if (a == "--ops") config.max_ops = parse_count(a, next(), 1);
    else if (a == "--quick") config.quick = true;
    else refuse(a + ": no such option");
  }
  bool known = false;
  for (const auto& s : scenarios) known = known || config.scenario == s.name;
  if (!known) refuse("--scenario: '" + config.scenario + "' is no scenario (see --help)");
}

// Stream numbers of the controller's own draws, apart from those handed to threads.
constexpr uint64_t CONTROL_STREAM = 1ULL << 40;

value cons(value head, value tail) {
  kest_local_roots roots(head, tail);
  return kest_alloc_2(0, head, tail);
}

value spawn_domain(kest_code code) {
  int task = new_task();
  if (task < 0) return kest_unit;
  value env = kest_alloc_2(0, kest_value_of_int(task), kest_value_of_int((intptr_t)next_stream()));
  kest_local_roots roots(env);
  making_early_ending_threads blocked;
  value handle = kest_domain_spawn(kest_alloc_closure(code, env));
  count(OP_DOMAIN);
  return handle;
}

value join_domain(void* handle) { return kest_domain_join(*(value*)handle); }

void join_domains(value* list) {
  value h = kest_unit;
  kest_local_roots roots(h);
  for (; *list != kest_unit; *list = kest_field(*list, 1)) {
    h = kest_field(*list, 0);
    value r = kest_protect(join_domain, &h);
    if (kest_is_exception_result(r)) {
      char* text = kest_format_exception(kest_exception_of_result(r));
      violation("a domain ended with %s", text);
      kest_stat_free(text);
    }
  }
}

void join_all(value* list) {
  for (; *list != kest_unit; *list = kest_field(*list, 1)) {
    kest::thread::join(kest_field(*list, 0));
    count(OP_JOIN);
  }
}

// ---- the mix ------------------------------------------------------------------
// Waves until the budget is spent: domains spawned (their first threads
// return with threads still running), workers of domain 0, native threads
// with their joiners, all under a stream of signals; once the wave's threads
// are done, fork children.
void run_mix(int quiet_threads) {
  if (budget_spent()) return;  // nothing starts: a run that did nothing says so at its end
  signals_start(UINT64_MAX);
  value domains = kest_unit, workers = kest_unit, th = kest_unit;
  kest_local_roots roots(domains, workers, th);
  uint64_t wave = 0;
  while (!budget_spent()) {
    rng r = stream(CONTROL_STREAM + wave++);
    // The runtime lock's hand-overs under each patience: threads back from a
    // blocking section ask at once, soon, as by default, or seldom.
    static const int patiences[] = {0, 20, KEST_THREAD_SWITCH_PATIENCE_DEFAULT_USEC, 2000};
    kest_thread_set_switch_patience(patiences[r.below(4)]);
    int spawned = (int)r.below(4);
    for (int d = spawned; d > 0; d--) {
      th = spawn_domain(domain_main);
      if (th != kest_unit) domains = cons(th, domains);
    }
    for (int w = 1 + (int)r.below(4); w > 0; w--) {
      th = start_worker(r, 1);
      if (th != kest_unit) workers = cons(th, workers);
    }
    bool natives = r.chance(40);
    if (natives) natives_start(2 + (int)r.below(6), 2 + (int)r.below(8), 1 + (int)r.below(2));
    for (int i = (int)r.below(20); i > 0; i--) {
      counter_increment();
      kest::thread::yield();
      count(OP_YIELD);
    }
    // A fork amid the wave's threads: some wait in joins and condition waits,
    // hold the module mutex or are outside; the child must neither wait on
    // nor destroy what they left in its copy. Not under AddressSanitizer,
    // whose allocator a fork child inherits locked if another thread was
    // inside malloc.
    if (!under_asan && spawned == 0 && r.chance(40)) {
      for (int y = (int)r.below(4); y >= 0; y--) kest::thread::yield();
      fork_once();
    }
    join_all(&workers);
    if (natives) natives_finish();
    join_domains(&domains);
    if (r.chance(50)) {
      // Forks while the other threads are parked or gone: the tick thread is
      // stopped and every thread that ended has left (a thread inside malloc
      // at the fork hangs the child under AddressSanitizer).
      kest_thread_cleanup(kest_unit);
      if (!wait_inside([&] { return system_thread_count() <= quiet_threads; }, std::chrono::seconds(30)))
        violation("the wave's threads did not end: %d system threads, %d expected", system_thread_count(),
                  quiet_threads);
      for (int f = 1 + (int)r.below(2); f > 0; f--) fork_once();
    }
  }
  signals_finish();
}

// ---- the scenarios --------------------------------------------------------------

// A domain whose first thread runs switchers until they are stopped.
value switching_domain(value env, value) {
  mark_driver_thread();
  thread_ends_early();
  task_ran((int)kest_int_of_value(kest_field(env, 0)));
  record_thread_number(kest::thread::id(kest::thread::self()));
  value list = kest_unit, th = kest_unit;
  kest_local_roots roots(list, th);
  for (int i = 0; i < 4; i++) {
    th = start_switcher(i % 2 ? SWITCHER_BLOCK : SWITCHER_SWITCH);
    list = cons(th, list);
  }
  join_all(&list);
  return kest_unit;
}

void run_forks() {
  int forks = config.quick ? 20 : 200;
  value list = kest_unit, th = kest_unit;
  kest_local_roots roots(list, th);
  for (int i = 0; i < 16; i++) list = cons(th = start_switcher(SWITCHER_SWITCH), list);
  for (int i = 0; i < 4; i++) list = cons(th = start_switcher(SWITCHER_WRITE), list);
  // Every thread is past its start-up before the first fork, and none starts
  // or ends until the last: a thread inside malloc outside the runtime at a
  // fork hangs the child under AddressSanitizer.
  if (!wait_inside([] { return switchers_started() == 20; }, std::chrono::seconds(60)))
    violation("the fork scenario's threads did not all start");
  rng r = stream(CONTROL_STREAM);
  for (int i = 0; i < forks; i++) {
    // The others run between forks, so each fork finds them in new places.
    for (int y = (int)r.below(4); y >= 0; y--) kest::thread::yield();
    fork_once();
  }
  stop_switchers();
  join_all(&list);
}

void run_signals() {
  uint64_t signals = config.quick ? 1000 : 10000;
  value list = kest_unit, domains = kest_unit, th = kest_unit;
  kest_local_roots roots(list, domains, th);
  for (int i = 0; i < 2; i++) domains = cons(th = spawn_domain(switching_domain), domains);
  for (int i = 0; i < 12; i++) list = cons(th = start_switcher(i % 2 ? SWITCHER_BLOCK : SWITCHER_SWITCH), list);
  signals_start(signals);
  if (!wait_inside(signals_all_sent, std::chrono::seconds(600))) violation("the signals could not all be sent");
  signals_finish();
  stop_switchers();
  join_all(&list);
  join_domains(&domains);
}

void run_natives() {
  int rounds = config.quick ? 10 : 100;
  value list = kest_unit, th = kest_unit;
  kest_local_roots roots(list, th);
  for (int i = 0; i < 4; i++) list = cons(th = start_switcher(SWITCHER_SWITCH), list);
  natives_start(64, rounds, 4);
  natives_finish();
  stop_switchers();
  join_all(&list);
}

}  // namespace

void print_counts() {
  printf("%llu operations:\n", (unsigned long long)total_ops());
  for (int k = 0; k < OP_COUNT; k++)
    if (counted((op_kind)k) != 0) printf("  %-28s %12llu\n", op_names[k], (unsigned long long)counted((op_kind)k));
}

void print_replay() {
  printf("replay: kest_stress --scenario %s --seed %llu --seconds %g --ops %llu%s\n", config.scenario.c_str(),
         (unsigned long long)config.seed, config.seconds, (unsigned long long)config.max_ops,
         config.quick ? " --quick" : "");
}

int run(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--misuse-case") == 0) return misuse_child(argv[2]);
  parse(argc, argv);
  // Its children make the mistakes, each with a runtime of its own.
  if (config.scenario == "misuse") return run_misuse();
  mark_driver_thread();
  kest_runtime_params params = kest_default_params();
  params.max_domains = 8;
  params.gc_threshold_words = 1 << 14;  // frequent collections
  kest_runtime_init(&params);
  kest::thread::init();
  make_counter();
  log_open();
  std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
  process_state before = take_baseline();
  signals_install();
  printf("kest_stress: scenario %s, seed %llu%s%s\n", config.scenario.c_str(), (unsigned long long)config.seed,
         config.quick ? ", quick" : "",
         under_tsan ? " (ThreadSanitizer: fork children make no threads)" : "");
  fflush(stdout);  // before any fork
  auto start = std::chrono::steady_clock::now();
  set_deadline(config.scenario == "mix" ? config.seconds : 1e9);
  watchdog_start();
  if (config.scenario == "mix") run_mix(before.system_threads + 2);  // + the signal sender and the watchdog
  else if (config.scenario == "forks") run_forks();
  else if (config.scenario == "signals") run_signals();
  else run_natives();
  watchdog_stop();
  // A run that did nothing tested nothing: it is no pass.
  if (total_ops() == 0) violation("the run did no operation");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  check_counter();
  check_tasks();
  uint64_t statuses = numbers_issued(before);
  if (statuses != thread_numbers_recorded())
    violation("the library gave out %llu thread numbers, the run's threads saw %llu", (unsigned long long)statuses,
              (unsigned long long)thread_numbers_recorded());
  signals_remove();
  log_check();
  // Every status, callable block, domain handle and kit object of the run is
  // unreachable now.
  check_interrupts();
  check_baseline(before, statuses + counted(OP_SPAWN) + counted(OP_DOMAIN) + kit_blocks_made() +
                             interrupt_blocks_made());

  log_close();
  printf("ran %.1f s, ", took);
  print_counts();
  printf("%llu violations\n", (unsigned long long)violations());
  if (violations() != 0) print_replay();
  fflush(stdout);
  return violations() == 0 ? 0 : 1;
}

}  // namespace stress

int main(int argc, char** argv) { return stress::run(argc, argv); }
