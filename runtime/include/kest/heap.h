// The heap: allocation, custom blocks, roots and the collector's entry points.
//
// Every allocation is a safepoint: it may run a collection (never language
// code, never a thread switch). A caller therefore keeps each live value it
// holds in a local-root frame, on the language stack or in a global root
// across any allocation. Allocation must be called by a thread that holds its
// domain's runtime.
#pragma once

#include <atomic>
#include <cstdint>

#include "kest/value.h"

#pragma GCC visibility push(default)  // the exported API

struct kest_domain_state;
struct kest_stack;

// ---- allocation ---------------------------------------------------------
value kest_alloc(uintptr_t wosize, unsigned tag);  // fields start as unit
value kest_alloc_1(unsigned tag, value a);
value kest_alloc_2(unsigned tag, value a, value b);
value kest_alloc_3(unsigned tag, value a, value b, value c);
value kest_alloc_string(const char* s);
value kest_alloc_string_len(const char* bytes, uintptr_t len);
value kest_alloc_closure(kest_code code, value env);

// Custom blocks. The operations table slots, in order; a null slot means the
// host default (compare by address, no hash, no serialisation).
struct kest_custom_fixed_length {
  uintptr_t bsize_32;
  uintptr_t bsize_64;
};
struct kest_custom_operations {
  const char* identifier;
  void (*finalize)(value v);  // runs once, in the sweep; must not allocate
  int (*compare)(value v1, value v2);
  intptr_t (*hash)(value v);
  void (*serialize)(value v, uintptr_t* bsize_32, uintptr_t* bsize_64);
  uintptr_t (*deserialize)(void* dst);
  int (*compare_ext)(value v1, value v2);
  const kest_custom_fixed_length* fixed_length;
};
// `bytes` of payload; `mem`/`max` tell the collector how much outside memory
// the block holds (mem 0 adds no pressure).
value kest_alloc_custom(const kest_custom_operations* ops, uintptr_t bytes, uintptr_t mem,
                        uintptr_t max);

// Stores into heap fields and roots. The collector is non-incremental and
// non-moving, so these are plain stores; callers use them so that a future
// collector can add barriers in one place.
inline void kest_modify(value* field, value v) { *field = v; }
inline void kest_modify_generational_global_root(value* root, value v) { *root = v; }

// Total order used by the host: integers, strings by bytes, custom blocks
// through their compare slot (address order by default), other blocks by tag,
// size, then fields. Returns <0, 0 or >0.
int kest_compare(value a, value b);

// ---- roots --------------------------------------------------------------
// A local-root frame names the addresses of some local values. Frames chain
// at the domain state's `local_roots`, innermost first.
constexpr int KEST_ROOT_FRAME_SLOTS = 8;
struct kest_root_frame {
  kest_root_frame* next;
  intptr_t count;
  value* slots[KEST_ROOT_FRAME_SLOTS];
};
void kest_push_root_frame(kest_root_frame* frame);
// Fatal error if `frame` is not the innermost frame: a frame lost across a
// thread switch must fail loudly.
void kest_pop_root_frame(kest_root_frame* frame);

// Scoped local roots: kest_local_roots guard(a, b); pops on scope exit,
// including unwinding.
class kest_local_roots {
 public:
  template <class... V>
  explicit kest_local_roots(V&... vs) : frame_{nullptr, (intptr_t)sizeof...(V), {&vs...}} {
    static_assert(sizeof...(V) >= 1 && sizeof...(V) <= KEST_ROOT_FRAME_SLOTS);
    kest_push_root_frame(&frame_);
  }
  ~kest_local_roots() { kest_pop_root_frame(&frame_); }
  kest_local_roots(const kest_local_roots&) = delete;
  kest_local_roots& operator=(const kest_local_roots&) = delete;

 private:
  kest_root_frame frame_;
};

void kest_register_global_root(value* root);
void kest_remove_global_root(value* root);

// Root scanning. `action(data, v, &field)` is called for each root `field`
// holding `v`.
typedef void (*scanning_action)(void* data, value v, value* field);
typedef int scanning_action_flags;
typedef void (*kest_scan_roots_hook_fn)(scanning_action action, scanning_action_flags flags,
                                        void* data, kest_domain_state* domain_state);
// Called once per running domain in every collection, with that domain's
// state record. Atomic because it is exchanged while collections may run.
extern std::atomic<kest_scan_roots_hook_fn> kest_scan_roots_hook;

// Number of register spill slots in one area (see kest/stack.h).
constexpr int KEST_GC_REGS_SLOTS = 16;

// Visits a parked thread's roots: its local-root frames, the live slots of its
// language stack and its register spill area (any may be null).
void kest_do_local_roots(scanning_action action, scanning_action_flags flags, void* data,
                         kest_root_frame* roots, kest_stack* stack, value* gc_regs);

// ---- the collector ------------------------------------------------------
// Runs a full stop-the-world collection and returns once it is over. Called
// by a thread that holds its domain's runtime.
void kest_collect(void);

struct kest_gc_counters {
  uint64_t collections;        // collections completed
  uint64_t live_blocks;        // heap blocks alive after the last sweep
  uint64_t customs_finalized;  // finalizers run, in all
};
kest_gc_counters kest_gc_stats(void);

#pragma GCC visibility pop
