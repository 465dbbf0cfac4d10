// What a program learns about its threads: where each stands, its OS id and
// name, the domain's live threads and first thread; thread-local values as
// roots of their thread; the uncaught-exception handler.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "module_fixture.h"

namespace {

using kest::thread::run_state;

pid_t my_tid() { return (pid_t)syscall(SYS_gettid); }

// The state's number indexes the table, so the names must stay in the order of run_state's values.
// Whatever blocked_in holds is appended for any state, not just a blocked one: a thread lost in a
// fork therefore reads as "ended in did not survive the fork".
std::string state_text(value th) {
  kest::thread::thread_status s = kest::thread::status(th);
  static const char* const names[] = {"?", "running", "ready", "blocked", "ended", "ended by exception"};
  std::string text = names[(int)s.state];
  if (s.blocked_in != nullptr) text += std::string(" in ") + s.blocked_in;
  return text;
}

// ---- status of a thread in each state ------------------------------------

value held_mutex = kest_unit, cond_mutex = kest_unit, cond = kest_unit, joined = kest_unit;
// Atomic because sleep_outside and note_main_then_wait poll it inside a blocking section, where
// the runtime no longer orders their reads with the main thread's write.
std::atomic<bool> release_all{false};
// Each body stores its OS id in the slot its env names before it blocks, so once a thread is seen
// blocked in the expected call its slot can be compared with native_id.
std::atomic<pid_t> tids[8];

value take_held_mutex(value env, value) {
  tids[kest_int_of_value(env)] = my_tid();
  kest::mutex::lock(held_mutex);
  kest::mutex::unlock(held_mutex);
  return kest_unit;
}

// Runs in two threads at once, numbers 1 and 4, which wait on the same condition; both leave only
// after release_all is set and the condition is broadcast.
value wait_on_condition(value env, value) {
  tids[kest_int_of_value(env)] = my_tid();
  kest::mutex::lock(cond_mutex);
  while (!release_all) kest::condition::wait(cond, cond_mutex);
  kest::mutex::unlock(cond_mutex);
  return kest_unit;
}

// Stays blocked for as long as the thread in `joined` lives, and that one waits on the condition.
// Its own end therefore also proves that the other thread has ended.
value join_the_waiter(value env, value) {
  tids[kest_int_of_value(env)] = my_tid();
  kest::thread::join(joined);
  return kest_unit;
}

value sleep_outside(value env, value) {
  tids[kest_int_of_value(env)] = my_tid();
  kest_blocking_section outside;
  while (!release_all) usleep(500);
  return kest_unit;
}

value return_at_once(value, value) { return kest_unit; }
value raise_at_once(value, value) { kest_failwith("ended by a raise"); }

value other_domain_thread = kest_unit;
std::atomic<bool> other_domain_started{false}, other_domain_stop{false};

// The first thread of a second domain: it spins with safepoints, holding
// its own domain's runtime, until told to stop.
value spin_in_other_domain(value, value) {
  kest_modify_generational_global_root(&other_domain_thread, kest::thread::self());
  other_domain_started.store(true, std::memory_order_release);  // publishes the root's value
  while (!other_domain_stop) kest_poll();
  return kest_unit;
}

TEST_F(ThreadModule, StatusOfAThreadInEachState) {
  // These globals hold heap values that no stack root covers, so they are registered before the
  // first allocation is stored in them and removed again at the end of the test.
  for (value* r : {&held_mutex, &cond_mutex, &cond, &joined, &other_domain_thread}) kest_register_global_root(r);
  held_mutex = kest::mutex::create();
  cond_mutex = kest::mutex::create();
  cond = kest::condition::create();
  // Taken before any thread exists, so that take_held_mutex is sure to find it held and block.
  kest::mutex::lock(held_mutex);

  // Slots 0 to 3 hold the threads that block, in the order of `bodies`; slot 5 holds the one seen
  // as ready. Slot 4 stays without a thread until the raising one is made near the end, which is
  // why the join loop skips it.
  value threads = kest_alloc(6, 0);
  value domain = kest_unit;
  kest_local_roots roots(threads, domain);
  kest_code bodies[] = {take_held_mutex, wait_on_condition, sleep_outside, join_the_waiter};
  // Must exist before join_the_waiter runs, as that body reads `joined`. It gets number 4 so that
  // it writes its own entry in tids and leaves entry 1 to the other waiter.
  joined = kest::thread::create(closure_of(wait_on_condition, kest_value_of_int(4)));
  for (int i = 0; i < 4; ++i)
    kest_modify(&kest_field(threads, i), kest::thread::create(closure_of(bodies[i], kest_value_of_int(i))));
  // Made last and never given a turn before the first check: it waits for
  // the runtime.
  kest_modify(&kest_field(threads, 5), kest::thread::create(closure_of(return_at_once)));
  EXPECT_EQ(state_text(kest_field(threads, 5)), "ready");
  EXPECT_TRUE(kest::thread::alive(kest_field(threads, 5)));
  EXPECT_EQ(state_text(kest::thread::self()), "running");

  // Index for index the call each entry of `bodies` blocks in: wait_on_condition is entry 1 in
  // both arrays, join_the_waiter entry 3.
  const char* const waiting[] = {"blocked in Mutex.lock", "blocked in Condition.wait", "blocked in blocking section",
                                 "blocked in Thread.join"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(waiting[i]);
    value th = kest_field(threads, i);
    EXPECT_TRUE(eventually([&] { return state_text(th) == waiting[i]; })) << "last seen: " << state_text(th);
    EXPECT_TRUE(kest::thread::alive(th));
    EXPECT_EQ(kest::thread::native_id(th), tids[i].load()) << "the OS id the thread has";
  }

  domain = kest_domain_spawn(closure_of(spin_in_other_domain));
  ASSERT_TRUE(eventually([] { return other_domain_started.load(std::memory_order_acquire); }));
  // Two threads can be running at the same moment here, this one and the spinning one, because
  // each holds the runtime of its own domain.
  EXPECT_TRUE(eventually([] { return state_text(other_domain_thread) == "running"; }))
      << "a thread of another domain holds its own runtime: " << state_text(other_domain_thread);
  other_domain_stop = true;
  kest_domain_join(domain);
  EXPECT_EQ(state_text(other_domain_thread), "ended") << "a domain's first thread ends with its domain";

  kest::mutex::unlock(held_mutex);
  kest::mutex::lock(cond_mutex);
  // Set while holding cond_mutex, so a waiter cannot test the flag, find it false and then miss
  // the broadcast before it starts to wait. sleep_outside needs no broadcast: it sees the flag at
  // its next poll.
  release_all = true;
  kest::condition::broadcast(cond);
  kest::mutex::unlock(cond_mutex);
  for (int i = 0; i < 6; ++i)
    if (i != 4) kest::thread::join(kest_field(threads, i));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(state_text(kest_field(threads, i)), "ended");
  EXPECT_FALSE(kest::thread::alive(kest_field(threads, 0)));
  EXPECT_NE(kest::thread::native_id(kest_field(threads, 0)), 0) << "an ended thread keeps its id";

  // The capture spans creation and join because the dying thread writes its report somewhere
  // between the two. The text is dropped here; the uncaught-handler test compares it word for
  // word.
  testing::internal::CaptureStderr();
  kest_modify(&kest_field(threads, 4), kest::thread::create(closure_of(raise_at_once)));
  kest::thread::join(kest_field(threads, 4));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(state_text(kest_field(threads, 4)), "ended by exception");
  EXPECT_FALSE(kest::thread::alive(kest_field(threads, 4)));

  // On Linux the first thread's id equals the process id, so this holds only if the test body runs
  // on the process's main thread.
  EXPECT_EQ(kest::thread::native_id(kest::thread::self()), getpid()) << "the process's main thread";
  EXPECT_EQ(raised_by([] { kest::thread::status(kest_value_of_int(1)); }), "InvalidArgument(\"Thread.status: not a thread descriptor\")");
  for (value* r : {&held_mutex, &cond_mutex, &cond, &joined, &other_domain_thread}) kest_remove_global_root(r);
}

// ---- the domain's threads, its first thread, and names -------------------

value first_seen_by_thread = kest_unit;

value note_main_then_wait(value, value) {
  kest_modify_generational_global_root(&first_seen_by_thread, kest::thread::main());
  // Linux keeps 15 bytes of a thread's name, here "a worker whose ". The test reads back the whole
  // text, so the name has to come from the library's own copy and not from the kernel.
  kest::thread::set_name("a worker whose name is longer than the kernel keeps");
  kest_blocking_section outside;
  while (!release_all) usleep(500);
  return kest_unit;
}

// Turns the descriptors into plain integers, so the result can be compared with == and kept across
// a collection without being rooted.
std::vector<intptr_t> listed_ids() {
  value threads = kest::thread::list();
  std::vector<intptr_t> ids;
  for (uintptr_t i = 0; i < kest_wosize_of(threads); ++i) ids.push_back(kest::thread::id(kest_field(threads, i)));
  return ids;
}

TEST_F(ThreadModule, ListHoldsTheLiveThreadsInCreationOrderAndMainIsTheFirst) {
  // The status test leaves this true when both run in one process; without the reset the two
  // waiting threads would end at once and be missing from the lists below.
  release_all = false;
  kest_register_global_root(&first_seen_by_thread);
  value a = kest_unit, b = kest_unit, c = kest_unit;
  kest_local_roots roots(a, b, c);
  a = kest::thread::create(closure_of(note_main_then_wait));
  b = kest::thread::create(closure_of(return_at_once));
  c = kest::thread::create(closure_of(note_main_then_wait));
  const intptr_t me = kest::thread::id(kest::thread::self());
  EXPECT_EQ(listed_ids(),
            (std::vector<intptr_t>{me, kest::thread::id(a), kest::thread::id(b), kest::thread::id(c)}));
  kest::thread::join(b);

  // A registered native thread is one of the domain's threads too.
  std::atomic<int> step{0};
  // A handshake through `step`: 1 says the thread is registered, 2 lets it unregister. The list
  // has to be read between the two, the only time the native thread is certain to be in it.
  std::thread native([&] {
    kest_c_thread_register();
    step = 1;
    while (step.load() != 2) usleep(500);
    kest_c_thread_unregister();
  });
  ASSERT_TRUE(eventually([&] { return step.load() == 1; }));
  std::vector<intptr_t> ids = listed_ids();
  // An assertion, not an expectation, since the lines below index up to ids[3]. The four are this
  // thread, a, c and the native one.
  ASSERT_EQ(ids.size(), 4u) << "b ended; the native thread joined";
  EXPECT_EQ(ids[0], me);
  EXPECT_EQ(ids[1], kest::thread::id(a));
  EXPECT_EQ(ids[2], kest::thread::id(c));
  // The native thread has no descriptor on this side to compare with, so its place is checked by
  // order alone: its id must be above that of c, the last thread created before it.
  EXPECT_GT(ids[3], kest::thread::id(c));
  step = 2;
  {
    // native.join() waits without a safepoint. Holding the runtime across it would shut out every
    // other thread of the domain, including the one being joined should it need the runtime to
    // finish.
    kest_blocking_section outside;
    native.join();
  }
  EXPECT_EQ(listed_ids().size(), 3u);

  EXPECT_EQ(kest::thread::id(kest::thread::main()), me);
  // Each thread read below has named itself (and noted main()) once it is
  // blocked outside; one being blocked says nothing about the other's turn.
  for (value th : {a, c})
    ASSERT_TRUE(eventually([&] { return kest::thread::status(th).state == run_state::blocked; }));
  EXPECT_EQ(kest::thread::id(first_seen_by_thread), me) << "main() is the same from every thread";
  value name = kest::thread::name(a);
  EXPECT_STREQ(kest_string_bytes(name), "a worker whose name is longer than the kernel keeps");
  EXPECT_STREQ(kest_string_bytes(kest::thread::name(kest::thread::self())), "") << "never named";

  release_all = true;
  kest::thread::join(a);
  kest::thread::join(c);
  EXPECT_STREQ(kest_string_bytes(kest::thread::name(a)), "a worker whose name is longer than the kernel keeps")
      << "readable after the thread ended";
  EXPECT_EQ(listed_ids(), std::vector<intptr_t>{me});
  kest_remove_global_root(&first_seen_by_thread);
}

// In a fork child made by a thread other than the first, that thread is the
// child's first and only thread, with the child's OS id; the parent's first
// thread, which waits in Thread.join at the fork, reads as lost there.
value forking_thread_checks(value, value) {
  // Fetched before the fork, since main() names a different thread in the child. It is rooted
  // because both the fork and the child's checks may run a collection before its last use.
  value parents_first = kest::thread::main();
  kest_local_roots roots(parents_first);
  pid_t pid = kest_fork();
  if (pid == 0) {
    value self = kest::thread::self();
    // One bit for each failed check, sent back as the exit status because an expectation failing
    // in the child would not reach the parent's test result. A wrong main() and a wrong list
    // length give 1 | 2 = 3, for example. The highest sum is 15, so the 100 returned for a child
    // that did not exit normally cannot be confused with it.
    int failed = 0;
    if (kest::thread::main() != self) failed |= 1;
    if (kest_wosize_of(kest::thread::list()) != 1) failed |= 2;
    if (kest::thread::native_id(self) != getpid()) failed |= 4;
    if (state_text(parents_first) != "ended in did not survive the fork" || kest::thread::alive(parents_first))
      failed |= 8;
    // _exit skips the exit handlers and stdio buffers copied from the parent, and keeps the child
    // from returning into the test runner.
    _exit(failed);
  }
  int status = wait_for_child(pid);
  return kest_value_of_int(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
}

// Starts at a value no child check yields, so a forking thread that ends before storing its result
// fails the test too. A plain int is enough: it is read after the join.
int fork_result = -1;

TEST_F(ThreadModule, ForkChildsFirstThreadIsTheForkingThread) {
  value th = kest::thread::spawn([] {
    value r = forking_thread_checks(kest_unit, kest_unit);
    fork_result = (int)kest_int_of_value(r);
  });
  kest_local_roots roots(th);
  kest::thread::join(th);
  EXPECT_EQ(fork_result, 0) << "failed child checks (bits)";
}

// ---- thread-local values ---------------------------------------------------

std::atomic<int> finalized{0};
// The finalizer adds one for each block collected, which turns "is this value still reachable?"
// into a number that can be compared around kest_collect.
const kest_custom_operations counted_ops = {
    "test.counted", [](value) { finalized.fetch_add(1); }, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
value counted() { return kest_alloc_custom(&counted_ops, 8, 0, 1); }

value key = kest_unit, other_key = kest_unit;
value park_mutex = kest_unit, park_cond = kest_unit;
int parked = 0;            // guarded by park_mutex
bool unpark = false;       // guarded by park_mutex
std::atomic<int> intact{0};

// env: the thread's number. Keeps a list of its own under `key` and a
// counted block under `other_key`, and nothing else that reaches them, then
// parks while the main thread collects.
value keep_locals_and_park(value env, value) {
  const intptr_t n = kest_int_of_value(env);
  value list = kest_unit;
  {
    // The root lasts only while the list is built. Once this scope closes, the thread-local slot
    // alone keeps the cells, which is what the test is about.
    kest_local_roots roots(list);
    // Thread 2 stores 200 to 219, each put in front of the last, so 219 ends up at the head and
    // the check further down counts from 19 to 0.
    for (int i = 0; i < 20; ++i) list = kest_alloc_2(0, kest_value_of_int(n * 100 + i), list);
    kest::thread::local_set(key, list);
  }
  kest::thread::local_set(other_key, counted());
  kest::mutex::lock(park_mutex);
  ++parked;
  kest::condition::broadcast(park_cond);
  while (!unpark) kest::condition::wait(park_cond, park_mutex);
  kest::mutex::unlock(park_mutex);
  // Read again from the slot: the variable was no root during the collections, so its old pointer
  // may be stale by now.
  list = kest::thread::local_get(key, kest_unit);
  bool ok = true;
  for (int i = 19; i >= 0; --i, list = kest_field(list, 1))
    ok &= kest_is_block(list) && kest_field(list, 0) == kest_value_of_int(n * 100 + i);
  // Adds one only if all twenty numbers matched and the list ends right after them.
  intact += ok && list == kest_unit;
  return kest_unit;
}

TEST_F(ThreadModule, ThreadLocalValuesAreRootsOfTheirThreadUntilItEnds) {
  for (value* r : {&key, &other_key, &park_mutex, &park_cond}) kest_register_global_root(r);
  key = kest::thread::local_key();
  other_key = kest::thread::local_key();
  park_mutex = kest::mutex::create();
  park_cond = kest::condition::create();

  // Each thread has its own value; absent reads as the default given.
  EXPECT_EQ(kest::thread::local_get(key, kest_value_of_int(-1)), kest_value_of_int(-1));
  kest::thread::local_set(key, kest_value_of_int(7));
  value seen_by_other = kest_unit;
  kest_local_roots seen_root(seen_by_other);
  // The other thread must see the default, not this thread's 7, and the 8 it stores must not show
  // here. Capturing seen_by_other by reference works because the join finishes before this frame
  // goes on.
  kest::thread::join(kest::thread::spawn([&seen_by_other] {
    seen_by_other = kest::thread::local_get(key, kest_value_of_int(-1));
    kest::thread::local_set(key, kest_value_of_int(8));
  }));
  EXPECT_EQ(seen_by_other, kest_value_of_int(-1));
  EXPECT_EQ(kest::thread::local_get(key, kest_unit), kest_value_of_int(7));
  kest::thread::local_clear(key);
  EXPECT_EQ(kest::thread::local_get(key, kest_value_of_int(-1)), kest_value_of_int(-1));

  constexpr int threads = 4;
  value descrs = kest_alloc(threads, 0);
  kest_local_roots roots(descrs);
  for (int i = 0; i < threads; ++i)
    kest_modify(&kest_field(descrs, i), kest::thread::create(closure_of(keep_locals_and_park, kest_value_of_int(i))));
  kest::mutex::lock(park_mutex);
  while (parked < threads) kest::condition::wait(park_cond, park_mutex);
  kest::mutex::unlock(park_mutex);
  // The threads are parked (waiting on the condition): only their locals
  // keep their lists and counted blocks.
  const int before = finalized.load();
  // A lost local shows up in two ways: a lost counted block raises `finalized`, and a lost list
  // has its cells overwritten by the new blocks, which the owning thread notices after it is
  // unparked.
  for (int i = 0; i < 3; ++i) {
    kest_collect();
    for (int j = 0; j < 50; ++j) kest_alloc(4, 0);  // reuse what a lost list would have freed
  }
  EXPECT_EQ(finalized.load(), before) << "a parked thread's local was collected";
  kest::mutex::lock(park_mutex);
  unpark = true;
  kest::condition::broadcast(park_cond);
  kest::mutex::unlock(park_mutex);
  for (int i = 0; i < threads; ++i) kest::thread::join(kest_field(descrs, i));
  EXPECT_EQ(intact.load(), threads);
  kest_collect();
  // The descriptors are still rooted in `descrs`, so this also shows that an ended thread's
  // descriptor does not hold on to its locals.
  EXPECT_EQ(finalized.load(), before + threads) << "an ended thread's locals are dropped";

  // A registered native thread's locals go when it unregisters.
  std::atomic<int> step{0};
  std::thread native([&] {
    kest_c_thread_register();
    // Registering does not leave the thread holding the runtime, and allocating and setting a
    // local need it. It is given up again before the polling loop, or the main thread could not
    // run its collection.
    kest_leave_blocking_section();
    kest::thread::local_set(other_key, counted());
    kest_enter_blocking_section();
    step = 1;
    while (step.load() != 2) usleep(500);
    kest_c_thread_unregister();
    step = 3;
  });
  ASSERT_TRUE(eventually([&] { return step.load() == 1; }));
  kest_collect();
  EXPECT_EQ(finalized.load(), before + threads) << "kept while registered";
  step = 2;
  ASSERT_TRUE(eventually([&] { return step.load() == 3; }));
  {
    kest_blocking_section outside;
    native.join();
  }
  kest_collect();
  EXPECT_EQ(finalized.load(), before + threads + 1);

  // The three calls each get a different kind of wrong key: a heap block that is a mutex, an
  // integer, and unit.
  EXPECT_EQ(raised_by([] { kest::thread::local_get(park_mutex, kest_unit); }),
            "InvalidArgument(\"Thread.local_get: not a thread-local key\")");
  EXPECT_EQ(raised_by([] { kest::thread::local_set(kest_value_of_int(0), kest_unit); }),
            "InvalidArgument(\"Thread.local_set: not a thread-local key\")");
  EXPECT_EQ(raised_by([] { kest::thread::local_clear(kest_unit); }),
            "InvalidArgument(\"Thread.local_clear: not a thread-local key\")");
  for (value* r : {&key, &other_key, &park_mutex, &park_cond}) kest_remove_global_root(r);
}

// ---- the uncaught-exception handler ---------------------------------------

std::string handler_saw;
intptr_t handler_thread = -1;

// arg: {descriptor, exception}
value note_uncaught(value, value arg) {
  // The text belongs to the caller, so it is copied into the string and then released with
  // kest_stat_free.
  char* text = kest_format_exception(kest_field(arg, 1));
  handler_saw = text;
  kest_stat_free(text);
  handler_thread = kest::thread::id(kest_field(arg, 0));
  // The added words make the comparison with the expected text fail if the handler runs in some
  // other thread.
  if (kest::thread::self() != kest_field(arg, 0)) handler_saw += " (not in the dying thread)";
  return kest_unit;
}

value raise_in_handler(value, value) { kest_failwith("the handler broke"); }

value raise_boom(value, value) { kest_failwith("boom"); }

TEST_F(ThreadModule, UncaughtHandlerReplacesTheReportAndAFailingOneIsReported) {
  // The order of the cases matters. Setting a handler lasts across threads, so "reset" has to
  // follow the handlers to show that unit removes one, and it also leaves none set for later
  // tests.
  const struct {
    const char* name;
    kest_code handler;  // null: none set (or reset)
    std::string report;  // with %d for the thread's number
    std::string handled;
  } cases[] = {
      {"no handler", nullptr, "Thread %d killed on uncaught exception Failure(\"boom\")\n", ""},
      {"a handler", note_uncaught, "", "Failure(\"boom\")"},
      {"a handler that raises", raise_in_handler,
       "Thread %d killed on uncaught exception Failure(\"boom\")\n"
       "Thread %d killed on uncaught exception Failure(\"the handler broke\")\n",
       ""},
      {"reset", nullptr, "Thread %d killed on uncaught exception Failure(\"boom\")\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handler_saw.clear();
    kest::thread::set_uncaught_handler(c.handler ? closure_of(c.handler) : kest_unit);
    testing::internal::CaptureStderr();
    value th = kest::thread::create(closure_of(raise_boom));
    kest_local_roots roots(th);
    kest::thread::join(th);
    std::string err = testing::internal::GetCapturedStderr();
    std::string expected = c.report;
    const std::string n = std::to_string(kest::thread::id(th));
    // Replaces every %d, as the report of the raising handler has two. With thread number 12,
    // "Thread %d killed" becomes "Thread 12 killed"; digits bring in no new %d, so the loop ends.
    for (size_t at; (at = expected.find("%d")) != std::string::npos;) expected.replace(at, 2, n);
    EXPECT_EQ(err, expected);
    EXPECT_EQ(handler_saw, c.handled);
    // Checked only where a handler recorded something, since handler_thread is not cleared between
    // cases and would still hold an earlier thread's number.
    if (!c.handled.empty()) {
      EXPECT_EQ(handler_thread, kest::thread::id(th));
    }
    // Holds for every case: a handler replaces the report, not the way the thread is recorded as
    // having ended.
    EXPECT_EQ(kest::thread::status(th).state, run_state::ended_by_exception);
  }
  EXPECT_EQ(raised_by([] { kest::thread::set_uncaught_handler(kest_value_of_int(2)); }),
            "InvalidArgument(\"Thread.set_uncaught_handler: neither a closure nor unit\")");
}

}  // namespace
