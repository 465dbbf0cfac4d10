// Threads for language code: creation from a closure or a C++ callable, and
// the thin calls over the library's primitives.
#include "kest/thread.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "kest/domain.h"
#include "kest/fail.h"
#include "kest/heap.h"
#include "kest/io.h"
#include "kest/signals.h"
#include "kest/threads.h"
#include "wait.h"

namespace kest::thread {

namespace {

// ---- C++ callables --------------------------------------------------------
// A callable lives outside the heap; a custom block owns it until the thread
// takes it. If the thread never started, the block's finalizer finds it, but
// a finalizer runs inside the collection, where a destructor that allocates,
// takes a lock or calls into the runtime would deadlock or corrupt: so the
// finalizer only queues the callable, and the next thread operation, made by
// a thread that holds its runtime, destroys what is queued.
using body_fn = std::function<void()>;
struct body_cell {
  body_fn fn;
  body_cell* next;  // in the queue of callables to destroy
};

// Pushed by finalizers (one collecting thread at a time), taken whole by
// runtime holders of any domain. Taking all at once leaves no ABA window;
// release on push and acquire on take hand each cell over complete.
std::atomic<body_cell*> bodies_to_destroy{nullptr};

body_cell*& body_slot(value block) { return *static_cast<body_cell**>(kest_custom_data(block)); }

void finalize_body(value block) {
  body_cell* cell = std::exchange(body_slot(block), nullptr);
  if (cell == nullptr) return;  // the thread took it
  cell->next = bodies_to_destroy.load(std::memory_order_relaxed);
  while (!bodies_to_destroy.compare_exchange_weak(cell->next, cell, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
  }
}

void destroy_queued_bodies() {
  if (bodies_to_destroy.load(std::memory_order_relaxed) == nullptr) return;
  body_cell* cell = bodies_to_destroy.exchange(nullptr, std::memory_order_acquire);
  while (cell != nullptr) {
    body_cell* next = cell->next;
    delete cell;  // may run anything a runtime holder may, a thread operation included
    cell = next;
  }
}

const kest_custom_operations body_ops = {
    "kest.thread.body", finalize_body, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

value run_callable(value env, value) {
  // Ownership moves to this frame so that what the callable captured is
  // released when it returns or raises, not at some later collection. A
  // thread's closure runs once, so the slot is never read again.
  std::unique_ptr<body_cell> cell(std::exchange(body_slot(env), nullptr));
  if (cell) cell->fn();
  return kest_unit;
}

// Thread.Interrupted, one for the process: a global root, registered once,
// that holds unit until the first operation makes the exception. Several
// domains can reach their first operation at once (a program that calls
// kest_thread_initialize itself and then starts domains): each racer makes
// an exception and the first compare-and-exchange wins, so that every domain
// reads the same one; a loser's becomes garbage. Loads and stores are atomic
// for that race (acquire and release hand the made exception over whole).
// No safepoint lies between a racer's allocation and its store, so the
// collector cannot move the value in between.
value interrupted_exn = kest_unit;
std::once_flag interrupted_exn_rooted;

value load_interrupted_exn() {
  return std::atomic_ref<value>(interrupted_exn).load(std::memory_order_acquire);
}

void make_interrupted_exn() {
  std::call_once(interrupted_exn_rooted, [] { kest_register_global_root(&interrupted_exn); });
  value exn = kest_exception_new("Thread.Interrupted", kest_unit);
  value none = kest_unit;
  std::atomic_ref<value>(interrupted_exn)
      .compare_exchange_strong(none, exn, std::memory_order_release, std::memory_order_relaxed);
}

// After the caller check: the library's own initialization, which returns at
// once once it has run and refuses (raises) while several domains run, so no
// flag of our own is needed; then the module's exception. Both may allocate:
// arguments are rooted before. Callables queued by the collector are
// destroyed here, the caller holding the runtime.
void ensure_initialized() {
  destroy_queued_bodies();
  kest_thread_initialize(kest_unit);
  if (load_interrupted_exn() == kest_unit) make_interrupted_exn();
}

// Every operation starts with the caller's right to run language code
// (fatal, naming the operation, for a thread that could not receive an
// exception), before it touches anything of the runtime, local roots
// included: with `enter` when it takes no value, ...
void enter(const char* name) {
  kest_thread_check_caller(name);
  ensure_initialized();
}

// ... and otherwise with an `operation`, which checks the caller, roots the
// values until the operation returns, and then initializes.
template <class... V>
class operation {
 public:
  explicit operation(const char* name, V&... args) : name_(checked(name)), roots_(args...) { ensure_initialized(); }
  operation(const operation&) = delete;
  operation& operator=(const operation&) = delete;

  // `th`, refused (InvalidArgument "<operation>: not a thread descriptor")
  // unless it is a thread descriptor.
  value descriptor(value th) const {
    if (kest_thread_is_descriptor(th) == 0) refuse("not a thread descriptor");
    return th;
  }

  // InvalidArgument "<operation>: <what>": what the operation expected.
  [[noreturn]] void refuse(const char* what) const {
    char message[160];
    snprintf(message, sizeof message, "%s: %s", name_, what);
    kest_invalid_argument(message);
  }

 private:
  static const char* checked(const char* name) {
    kest_thread_check_caller(name);
    return name;
  }
  const char* name_;
  kest_local_roots roots_;
};

value flush_channels(void*) {
  kest_flush_all_channels();
  return kest_unit;
}

// ---- the uncaught-exception handler ---------------------------------------
// One for the process, a global root registered by the first setting. Its
// loads and stores are atomic: threads of several domains read and set it at
// once. A loaded handler is rooted before the next safepoint, so a setting
// made meanwhile cannot free it under its reader.
value uncaught_handler = kest_unit;
std::once_flag uncaught_handler_rooted;

value load_uncaught_handler() {
  return std::atomic_ref<value>(uncaught_handler).load(std::memory_order_acquire);
}

// A thread the module starts, seen through its descriptor's closure field
// (DESCR_SLOT), which the library clears as the thread starts:
// - before it starts: the start closure, run_reporting_uncaught over the
//   thread's record (below);
// - while it runs: the record itself, stored by the thread as it begins;
// - once its closure is over: a box of its result and its report switch,
//   whose tag says how the closure ended.
// Only the descriptor keeps the record and the box.
constexpr int DESCR_SLOT = 1;
// The record (tag RUNNING): the user's closure, the report switch (a
// boolean), and the creator's thread number.
enum : unsigned { RUNNING = 3 };
constexpr int RECORD_CLOSURE = 0, RECORD_REPORTS = 1, RECORD_CREATOR = 2;
// The box (tag RETURNED or RAISED): the outcome and the report switch.
enum : unsigned { RESULT_RETURNED = 1, RESULT_RAISED = 2 };
constexpr int BOX_OUTCOME = 0, BOX_REPORTS = 1;

value run_reporting_uncaught(value record, value);

bool is_box(value v) {
  return kest_is_block(v) && kest_wosize_of(v) == 2 &&
         (kest_tag_of(v) == RESULT_RETURNED || kest_tag_of(v) == RESULT_RAISED);
}
bool is_record(value v) { return kest_is_block(v) && kest_tag_of(v) == RUNNING && kest_wosize_of(v) == 3; }
bool is_start_closure(value v) {
  return kest_is_block(v) && kest_tag_of(v) == KEST_TAG_CLOSURE && kest_closure_code(v) == run_reporting_uncaught;
}

struct result_to_keep {
  value outcome;
  unsigned tag;
  value reports;
};

value keep_result(void* arg) {
  auto* r = static_cast<result_to_keep*>(arg);
  value box = kest_alloc(2, r->tag);
  kest_field(box, BOX_OUTCOME) = r->outcome;
  kest_field(box, BOX_REPORTS) = r->reports;
  value descr = kest_thread_self(kest_unit);
  kest_modify(&kest_field(descr, DESCR_SLOT), box);
  return kest_unit;
}

// Body of every thread the module starts; `record` is the thread's record.
// The result is kept, and the report of an uncaught exception (or the
// handler's call) made unless the thread's switch is off, here, while the
// thread still holds the runtime, with interrupts held back so that none
// cuts them short; the exception is then raised again, so that the library
// records the thread as ended by it.
value run_reporting_uncaught(value record, value) {
  // First, before any safepoint: the creator may read the record from here.
  kest_modify(&kest_field(kest_thread_self(kest_unit), DESCR_SLOT), record);
  // The record stays alive: the start closure, which holds it, is on the
  // language stack for the whole call.
  value result = kest_callback_exn(kest_field(record, RECORD_CLOSURE), kest_unit);
  kest::thread::defer_interrupts deferred;
  const bool raised = kest_is_exception_result(result);
  const value reports = kest_field(record, RECORD_REPORTS);
  result_to_keep kept{raised ? kest_exception_of_result(result) : result, raised ? RESULT_RAISED : RESULT_RETURNED,
                      reports};
  kest_local_roots kept_root(kept.outcome);
  // Out of memory, the result is lost (result() says so) but the thread
  // still ends as it should.
  kest_protect(keep_result, &kept);
  if (!raised) return kest_unit;
  value exn = kept.outcome;
  // Switched off: somebody takes the exception (result()), as a future's.
  if (reports == kest_false) kest_raise(exn);
  value handler = kest_unit, args = kest_unit;
  kest_local_roots roots(exn, handler, args);
  // Output the thread wrote before it died comes before the report. A
  // flush that raised (the channel interface does not rule it out) must
  // not lose the report, so its error is dropped.
  kest_protect(flush_channels, nullptr);
  handler = load_uncaught_handler();
  if (handler == kest_unit) {
    kest_thread_uncaught_exception(exn);
  } else {
    // The handler's argument is made under the same handler as its call: an
    // allocation that fails is reported like a handler that raised.
    struct call {
      value* handler;
      value* exn;
      value* args;
    } c{&handler, &exn, &args};
    value r = kest_protect(
        [](void* data) -> value {
          const call& c = *static_cast<call*>(data);
          *c.args = kest_alloc_2(0, kest_thread_self(kest_unit), *c.exn);
          return kest_callback(*c.handler, *c.args);
        },
        &c);
    if (kest_is_exception_result(r)) {
      value handler_exn = kest_exception_of_result(r);
      kest_local_roots handler_roots(handler_exn);
      // The handler did not finish: what the thread died of is reported
      // as without one, then what went wrong in the handler.
      kest_thread_uncaught_exception(exn);
      kest_thread_uncaught_exception(handler_exn);
    }
  }
  kest_raise(exn);
}


}  // namespace

void init() { enter("Thread.init"); }

value create(value clos) {
  const operation op("Thread.create", clos);
  // Checked now: the thread would only fail once it runs, far from the cause.
  if (!kest_is_block(clos) || kest_tag_of(clos) != KEST_TAG_CLOSURE) op.refuse("not a closure");
  value record = kest_alloc_3(RUNNING, clos, kest_true, kest_thread_id(kest_thread_self(kest_unit)));
  return kest_thread_new(kest_alloc_closure(run_reporting_uncaught, record));
}

value spawn(body_fn body) {
  enter("Thread.create");
  // Made before the block so that a raising allocation frees it.
  auto owned = std::make_unique<body_cell>(body_cell{std::move(body), nullptr});
  value block = kest_alloc_custom(&body_ops, sizeof(body_cell*), 0, 1);
  body_slot(block) = owned.release();
  kest_local_roots roots(block);
  return create(kest_alloc_closure(run_callable, block));
}

void join(value th) {
  const operation op("Thread.join", th);
  kest_thread_join(op.descriptor(th));
}

bool join_for(value th, double seconds) {
  const operation op("Thread.join_for", th);
  op.descriptor(th);
  const waits::deadline d = waits::deadline_after(seconds, "Thread.join_for");
  return kest_thread_join_until(th, d.as_arg()) != 0;
}

value result(value th) {
  const operation op("Thread.result", th);
  kest_thread_join(op.descriptor(th));
  value box = kest_field(th, DESCR_SLOT);
  if (!is_box(box)) {
    // A fork child's join of a thread that did not survive returns at once,
    // with nothing kept (one whose closure was over at the fork has its box).
    kest_thread_state_info info;
    kest_thread_get_state(th, &info);
    if (info.blocked_in != nullptr && strcmp(info.blocked_in, KEST_THREAD_LOST_IN_FORK) == 0)
      kest_failwith("Thread.result: the thread did not survive the fork (only the forking thread runs in the "
                    "child)");
    kest_failwith("Thread.result: the thread has no result (the thread module did not start it, "
                  "or memory ran out as it ended)");
  }
  if (kest_tag_of(box) == RESULT_RAISED) kest_raise(kest_field(box, BOX_OUTCOME));
  return kest_field(box, BOX_OUTCOME);
}

void set_reports_uncaught(value th, bool on) {
  const operation op("Thread.set_reports_uncaught", th);
  op.descriptor(th);
  const value slot = kest_field(th, DESCR_SLOT);
  const value self = kest_thread_self(kest_unit);
  value record = kest_unit;
  if (is_start_closure(slot)) {
    // Not started yet: its creator may still choose.
    record = kest_closure_env(slot);
    if (kest_field(record, RECORD_CREATOR) != kest_thread_id(self))
      kest_failwith("Thread.set_reports_uncaught: only the thread itself, or its creator before it starts, "
                    "sets its report switch");
  } else if (is_record(slot)) {
    if (kest_thread_id(th) != kest_thread_id(self))
      kest_failwith("Thread.set_reports_uncaught: only the thread itself, or its creator before it starts, "
                    "sets its report switch");
    record = slot;
  } else if (is_box(slot)) {
    kest_failwith("Thread.set_reports_uncaught: the thread's closure is over");
  } else {
    op.refuse("not a thread the thread module started (nothing reports its exceptions)");
  }
  kest_modify(&kest_field(record, RECORD_REPORTS), on ? kest_true : kest_false);
}

bool reports_uncaught(value th) {
  const operation op("Thread.reports_uncaught", th);
  op.descriptor(th);
  const value slot = kest_field(th, DESCR_SLOT);
  if (is_start_closure(slot)) return kest_field(kest_closure_env(slot), RECORD_REPORTS) != kest_false;
  if (is_record(slot)) return kest_field(slot, RECORD_REPORTS) != kest_false;
  if (is_box(slot)) return kest_field(slot, BOX_REPORTS) != kest_false;
  return false;
}

void sleep(double seconds) {
  enter("Thread.sleep");
  const waits::deadline d = waits::deadline_after(seconds, "Thread.sleep");
  if (d.kind == waits::deadline::now) {
    kest_thread_yield(kest_unit);
    return;
  }
  // Nothing wakes this wait but an interrupt or a signal: the guard and
  // condition variable are its own.
  pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  struct cleanup {
    pthread_mutex_t* guard;
    pthread_cond_t* cond;
    ~cleanup() {
      pthread_cond_destroy(cond);
      pthread_mutex_destroy(guard);
    }
  } destroyed_on_exit{&guard, &cond};
  waits::wait_until("Thread.sleep", &guard, &cond, d, [] { return false; });
}

value interrupted() {
  enter("Thread.interrupted");
  return load_interrupted_exn();
}

bool interrupt(value th, value exn) {
  const operation op("Thread.interrupt", th, exn);
  op.descriptor(th);
  if (!kest_is_block(exn) || kest_tag_of(exn) != KEST_TAG_EXCEPTION) op.refuse("not an exception");
  return kest_thread_interrupt(th, exn) == 0;
}

bool interrupt(value th) {
  const operation op("Thread.interrupt", th);
  return interrupt(th, load_interrupted_exn());
}

value self() {
  enter("Thread.self");
  return kest_thread_self(kest_unit);
}

intptr_t id(value th) {
  const operation op("Thread.id", th);
  return kest_int_of_value(kest_thread_id(op.descriptor(th)));
}

void yield() {
  enter("Thread.yield");
  kest_thread_yield(kest_unit);
}

void set_switch_interval(int msec) {
  static_assert(KEST_THREAD_SWITCH_INTERVAL_MIN_MSEC == 1 && KEST_THREAD_SWITCH_INTERVAL_MAX_MSEC == 1000,
                "the message below names the bounds");
  enter("Thread.set_switch_interval");
  if (kest_thread_set_switch_interval(msec) != 0)
    kest_invalid_argument("Thread.set_switch_interval: not a whole number of milliseconds from 1 to 1000");
}

int switch_interval() {
  enter("Thread.switch_interval");
  return kest_thread_switch_interval();
}

void set_overrun_report(int msec, bool backtrace) {
  enter("Thread.set_overrun_report");
  const int rc = kest_thread_set_overrun_report(msec, backtrace ? 1 : 0);
  if (rc == EINVAL)
    kest_invalid_argument("Thread.set_overrun_report: not a whole number of milliseconds from 0 (off) to 60000");
  kest_check_error(rc, "Thread.set_overrun_report");
}

int overrun_report_msec() {
  enter("Thread.overrun_report_msec");
  return kest_thread_overrun_report_msec();
}

void enable_stats(bool on) {
  enter("Thread.enable_stats");
  kest_thread_enable_stats(on ? 1 : 0);
}

kest_thread_stats stats(value th) {
  const operation op("Thread.stats", th);
  kest_thread_stats out{};
  kest_thread_get_stats(op.descriptor(th), &out);
  return out;
}

kest_thread_domain_stats domain_stats() {
  enter("Thread.domain_stats");
  kest_thread_domain_stats out{};
  kest_thread_get_domain_stats(kest_state->id, &out);
  return out;
}

namespace {
percentiles percentiles_of(const kest_thread_histogram& h) {
  percentiles p{h.count, 0, 0, h.max_ns};
  kest_thread_histogram_percentile(&h, 0.5, &p.p50_ns);
  kest_thread_histogram_percentile(&h, 0.99, &p.p99_ns);
  return p;
}

percentiles thread_percentiles(value th, const char* name, int (*get)(value, kest_thread_histogram*)) {
  const operation op(name, th);
  kest_thread_histogram h{};
  get(op.descriptor(th), &h);
  return percentiles_of(h);
}

percentiles domain_percentiles(const char* name, int (*get)(int, kest_thread_histogram*)) {
  enter(name);
  kest_thread_histogram h{};
  get(kest_state->id, &h);
  return percentiles_of(h);
}
}  // namespace

percentiles wait_percentiles(value th) {
  return thread_percentiles(th, "Thread.wait_percentiles", kest_thread_get_wait_histogram);
}

percentiles hold_percentiles(value th) {
  return thread_percentiles(th, "Thread.hold_percentiles", kest_thread_get_hold_histogram);
}

percentiles domain_wait_percentiles() {
  return domain_percentiles("Thread.domain_wait_percentiles", kest_thread_get_domain_wait_histogram);
}

percentiles domain_hold_percentiles() {
  return domain_percentiles("Thread.domain_hold_percentiles", kest_thread_get_domain_hold_histogram);
}

void start_trace(const char* path) {
  enter("Thread.start_trace");
  if (path == nullptr || path[0] == '\0') kest_invalid_argument("Thread.start_trace: no path (a null or empty string)");
  kest_check_error(kest_thread_trace_start(path), "Thread.start_trace");
}

void write_trace() {
  enter("Thread.write_trace");
  kest_check_error(kest_thread_trace_write_and_wait(), "Thread.write_trace");
}

void set_name(const char* name) {
  enter("Thread.set_name");
  if (name == nullptr) kest_invalid_argument("Thread.set_name: no name (a null string)");
  kest_set_current_thread_name(kest_alloc_string(name));
}

value name(value th) {
  const operation op("Thread.name", th);
  return kest_thread_name(op.descriptor(th));
}

int32_t native_id(value th) {
  const operation op("Thread.native_id", th);
  return kest_thread_native_id(op.descriptor(th));
}

thread_status status(value th) {
  const operation op("Thread.status", th);
  kest_thread_state_info info{};
  kest_thread_get_state(op.descriptor(th), &info);
  return {static_cast<run_state>(info.state), info.blocked_in};
}

bool alive(value th) {
  const operation op("Thread.alive", th);
  kest_thread_state_info info{};
  kest_thread_get_state(op.descriptor(th), &info);
  return info.state != KEST_THREAD_STATE_ENDED && info.state != KEST_THREAD_STATE_ENDED_BY_EXCEPTION;
}

value list() {
  enter("Thread.list");
  return kest_thread_list();
}

value main() {
  enter("Thread.main");
  return kest_thread_main();
}

void set_uncaught_handler(value clos) {
  const operation op("Thread.set_uncaught_handler", clos);
  if (clos != kest_unit && (!kest_is_block(clos) || kest_tag_of(clos) != KEST_TAG_CLOSURE))
    op.refuse("neither a closure nor unit");
  std::call_once(uncaught_handler_rooted, [] { kest_register_global_root(&uncaught_handler); });
  std::atomic_ref<value>(uncaught_handler).store(clos, std::memory_order_release);
}

}  // namespace kest::thread
