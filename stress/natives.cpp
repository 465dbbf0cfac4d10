// Native threads that register with domain 0, run language code, publish their
// descriptor for language threads to join, and unregister, many times over.
#include <signal.h>

#include <memory>
#include <thread>
#include <vector>

#include "kest/thread.h"
#include "kest/threads.h"
#include "parts.h"

namespace stress {

namespace {

// Descriptors published by native threads and taken by joiners. Touched only
// by threads holding domain 0's runtime, which orders them; the slots are
// global roots.
constexpr int SLOTS = 64;
value g_slots[SLOTS];
bool g_slots_rooted = false;
int g_published = 0, g_taken = 0;  // also under domain 0's runtime

std::vector<std::thread> g_natives;  // made and joined by the same thread
std::atomic<int> g_natives_running{0};
value g_joiners = kest_unit;  // list of joiner descriptors, a global root

value native_work(void* data) {
  rng& r = *static_cast<rng*>(data);
  value self = kest::thread::self();
  kest_local_roots roots(self);
  {
    language_section inside;
    record_thread_number(kest::thread::id(self));
    for (auto& slot : g_slots) {
      if (slot == kest_unit) {
        slot = self;
        g_published++;
        break;
      }
    }
  }
  if (r.chance(50)) counter_increment();
  if (r.chance(30)) {
    value list = kest_unit;
    kest_local_roots more(list);
    language_section inside;
    for (int i = 0; i < 64; i++) list = kest_alloc_2(0, kest_value_of_int(i), list);
  }
  return kest_unit;
}

// Some native threads have an alternate signal stack of their own; each
// registration must leave it as it was.
constexpr size_t OWN_STACK = 64 * 1024;

bool same_stack(const stack_t& a, const stack_t& b) {
  return a.ss_sp == b.ss_sp && a.ss_size == b.ss_size && (a.ss_flags & SS_DISABLE) == (b.ss_flags & SS_DISABLE);
}

void native_body(int rounds, uint64_t s) {
  mark_driver_thread();
  thread_ends_early();
  rng r = stream(s);
  std::unique_ptr<char[]> own;
  if (r.chance(50)) {
    own.reset(new char[OWN_STACK]);
    stack_t ss{};
    ss.ss_sp = own.get();
    ss.ss_size = OWN_STACK;
    sigaltstack(&ss, nullptr);
  }
  stack_t before{};
  sigaltstack(nullptr, &before);
  for (int i = 0; i < rounds; i++) {
    if (kest_c_thread_register() != 1) {
      violation("a native thread's registration was refused");
      break;
    }
    kest_leave_blocking_section();
    value res = kest_protect(native_work, &r);
    if (kest_is_exception_result(res)) violation("a native thread's language code raised");
    kest_enter_blocking_section_no_pending();
    if (kest_c_thread_unregister() != 1) violation("a native thread's unregistration was refused");
    count(OP_NATIVE_REGISTER);
    stack_t after{};
    sigaltstack(nullptr, &after);
    if (!same_stack(before, after)) violation("a native thread's alternate signal stack changed across a registration");
    else if (own) count(OP_NATIVE_ALTSTACK);
    if (r.chance(20)) sched_yield();
  }
  if (own) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
  g_natives_running.fetch_sub(1, std::memory_order_release);
}

// A language thread of domain 0: joins what the native threads publish until
// they are all done and nothing is left.
void joiner() {
  mark_driver_thread();
  thread_ends_early();
  record_thread_number(kest::thread::id(kest::thread::self()));
  value th = kest_unit;
  kest_local_roots roots(th);
  for (;;) {
    th = kest_unit;
    {
      language_section inside;
      for (auto& slot : g_slots) {
        if (slot != kest_unit) {
          th = slot;
          slot = kest_unit;
          g_taken++;
          break;
        }
      }
    }
    if (th != kest_unit) {
      kest::thread::join(th);  // wakes when that registration ends
      count(OP_NATIVE_JOIN);
      count(OP_JOIN);
      continue;
    }
    if (g_natives_running.load(std::memory_order_acquire) == 0) {
      // Every native thread is done: its last publication was made before.
      bool empty = true;
      for (auto& slot : g_slots) empty = empty && slot == kest_unit;
      if (empty) return;
    }
    pause_outside(200);
    kest_poll();
  }
}

}  // namespace

void natives_start(int threads, int rounds, int joiners) {
  making_early_ending_threads blocked;
  if (!g_slots_rooted) {
    for (auto& slot : g_slots) {
      slot = kest_unit;
      kest_register_global_root(&slot);
    }
    kest_register_global_root(&g_joiners);
    g_slots_rooted = true;
  }
  g_natives_running.store(threads, std::memory_order_relaxed);
  int made = 0;
  for (int j = 0; j < joiners; j++) {
    int task = new_task();
    if (task < 0) break;
    count(OP_SPAWN);
    value th = kest::thread::spawn([task] {
      task_ran(task);
      joiner();
    });
    kest_local_roots roots(th);
    value cell = kest_alloc_2(0, th, g_joiners);
    g_joiners = cell;
    made++;
  }
  // With no joiner (the run's tasks are used up), what native threads
  // published would stay unjoined: none is started.
  if (made == 0) {
    g_natives_running.store(0, std::memory_order_relaxed);
    return;
  }
  for (int t = 0; t < threads; t++) g_natives.emplace_back(native_body, rounds, next_stream());
}

void natives_finish() {
  {
    kest_blocking_section outside;  // native threads need the runtime this thread holds
    for (auto& t : g_natives) t.join();
  }
  g_natives.clear();
  for (; g_joiners != kest_unit; g_joiners = kest_field(g_joiners, 1)) {
    kest::thread::join(kest_field(g_joiners, 0));
    count(OP_JOIN);
  }
  if (g_published != g_taken) violation("%d native descriptors published, %d joined", g_published, g_taken);
}

}  // namespace stress
