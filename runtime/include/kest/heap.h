/// @file
/// The heap: allocation, custom blocks, roots and the collector's entry points.
///
/// Every allocation is a safepoint: it may run a collection (never language
/// code, never a thread switch). A caller therefore keeps each live value it
/// holds in a local-root frame, on the language stack or in a global root
/// across any allocation. Allocation must be called by a thread that holds its
/// domain's runtime: from any other thread (one in a blocking section, say)
/// it is a fatal error naming the call.
#pragma once

#include <atomic>
#include <cstdint>

#include "kest/root_frame.h"
#include "kest/value.h"

#pragma GCC visibility push(default)  // the exported API

struct kest_domain_state;
struct kest_stack;

// ---- allocation ---------------------------------------------------------
/// @name Allocation
/// Each makes a block in the caller's domain.
/// @caller holds the runtime; every value it keeps across the call is rooted.
/// @raises OutOfMemory when the system has no memory left even after a
/// collection, or for a size no block can have.
/// @blocks is a safepoint for collections: it takes part in one in progress
/// and starts one past the domain's threshold, waiting for every running
/// domain to arrive; it never runs language code, hooks or signal handlers.
/// @{

/// A block of @p wosize fields with tag @p tag; fields start as unit (zero
/// bytes for an opaque tag).
value kest_alloc(uintptr_t wosize, unsigned tag);
/// A block of one field @p a (rooted across the allocation).
value kest_alloc_1(unsigned tag, value a);
/// A block of two fields (rooted across the allocation).
value kest_alloc_2(unsigned tag, value a, value b);
/// A block of three fields (rooted across the allocation).
value kest_alloc_3(unsigned tag, value a, value b, value c);
/// A string holding a copy of the NUL-terminated @p s.
value kest_alloc_string(const char* s);
/// A string holding a copy of @p len bytes at @p bytes.
value kest_alloc_string_len(const char* bytes, uintptr_t len);
/// A closure of @p code over environment @p env (rooted across the
/// allocation).
value kest_alloc_closure(kest_code code, value env);
/// @}

/// The fixed serialized sizes of a custom block, when its length never
/// varies.
struct kest_custom_fixed_length {
  uintptr_t bsize_32;  ///< on 32-bit platforms
  uintptr_t bsize_64;  ///< on 64-bit platforms
};
/// Custom blocks. The operations table slots, in order; a null slot means the
/// host default (compare by address, no hash, no serialisation). The table
/// must outlive every block that names it.
struct kest_custom_operations {
  const char* identifier;  ///< a name unique to the kind of block
  /// Runs once per block, in the collecting thread after marking, while the
  /// world is stopped: it must not allocate, raise or take the runtime.
  void (*finalize)(value v);
  int (*compare)(value v1, value v2);  ///< total order of two blocks of this kind
  intptr_t (*hash)(value v);           ///< hash of the payload
  /// Serialized sizes of the payload (not used by the host).
  void (*serialize)(value v, uintptr_t* bsize_32, uintptr_t* bsize_64);
  uintptr_t (*deserialize)(void* dst);  ///< (not used by the host)
  int (*compare_ext)(value v1, value v2);  ///< comparison with unboxed data (not used)
  const kest_custom_fixed_length* fixed_length;  ///< null: variable length
};
/// A custom block of @p ops with @p bytes of zeroed payload; @p mem / @p max
/// tell the collector how much outside memory the block holds, and bring the
/// next collection nearer in proportion (mem 0 adds no pressure).
/// @caller holds the runtime. @raises OutOfMemory.
/// @blocks a safepoint for collections, as every allocation.
value kest_alloc_custom(const kest_custom_operations* ops, uintptr_t bytes, uintptr_t mem,
                        uintptr_t max);

/// Stores @p v into heap field @p field. The collector is non-incremental and
/// non-moving, so this is a plain store; callers use it so that a future
/// collector can add barriers in one place.
/// @caller holds the runtime. @raises nothing. @blocks never.
inline void kest_modify(value* field, value v) { *field = v; }
/// Stores @p v into the registered global root @p root (a plain store, as
/// kest_modify). @caller holds the runtime. @raises nothing. @blocks never.
inline void kest_modify_generational_global_root(value* root, value v) { *root = v; }

/// Total order used by the host: integers (before blocks), strings by bytes,
/// custom blocks through their compare slot (address order by default),
/// closures by address, other blocks by tag, size, then fields.
/// @return <0, 0 or >0.
/// @caller holds the runtime. @raises what a custom compare slot raises.
/// @blocks never; it allocates nothing.
int kest_compare(value a, value b);

// ---- roots --------------------------------------------------------------
/// Most addresses a local-root frame (kest_root_frame, kest/root_frame.h) holds.
constexpr int KEST_ROOT_FRAME_SLOTS = KEST_ROOT_SLOTS;
/// Pushes @p frame as the innermost frame of the calling thread.
/// @caller holds the runtime; @p frame lives until it is popped.
/// @raises nothing. @blocks never.
void kest_push_root_frame(kest_root_frame* frame);
/// Pops @p frame. A fatal error if @p frame is not the innermost frame: a
/// frame lost across a thread switch must fail loudly.
/// @caller holds the runtime. @raises nothing. @blocks never.
void kest_pop_root_frame(kest_root_frame* frame);

/// Scoped local roots: kest_local_roots guard(a, b); roots up to
/// KEST_ROOT_FRAME_SLOTS local values and pops on scope exit, including
/// unwinding.
/// @caller holds the runtime for the guard's whole life.
class kest_local_roots {
 public:
  /// Roots @p vs (1 to KEST_ROOT_FRAME_SLOTS values) until the destructor.
  template <class... V>
  explicit kest_local_roots(V&... vs) : frame_{nullptr, (intptr_t)sizeof...(V), {&vs...}} {
    static_assert(sizeof...(V) >= 1 && sizeof...(V) <= KEST_ROOT_FRAME_SLOTS);
    kest_push_root_frame(&frame_);
  }
  /// Pops the frame (a fatal error unless it is the innermost one).
  ~kest_local_roots() { kest_pop_root_frame(&frame_); }
  kest_local_roots(const kest_local_roots&) = delete;
  kest_local_roots& operator=(const kest_local_roots&) = delete;

 private:
  kest_root_frame frame_;
};

/// Makes @p root a global root: the collector keeps what it holds alive and
/// sees every value stored there, for as long as it stays registered. Store
/// into it with kest_modify_generational_global_root, holding the runtime.
/// A null @p root is a fatal error naming the call.
/// @caller any thread, holding a runtime or not.
/// @raises nothing, unless memory runs out (std::bad_alloc).
/// @blocks briefly on the global-roots lock (a leaf lock that the collector
/// holds while it scans the roots).
void kest_register_global_root(value* root);
/// Removes a root registered with kest_register_global_root (no effect for an
/// address never registered).
/// @caller any thread. @raises nothing. @blocks briefly on the global-roots
/// lock.
void kest_remove_global_root(value* root);

/// Root scanning: called as `action(data, v, &field)` for each root `field`
/// holding `v`.
typedef void (*scanning_action)(void* data, value v, value* field);
/// Flags passed through to scanning actions (no flag is defined yet).
typedef int scanning_action_flags;
/// A root-scanning hook: visits the roots that only its owner knows for the
/// domain of @p domain_state.
typedef void (*kest_scan_roots_hook_fn)(scanning_action action, scanning_action_flags flags,
                                        void* data, kest_domain_state* domain_state);
/// Called once per running domain in every collection, with that domain's
/// state record, while the world is stopped; it must not allocate or raise.
/// Atomic because it is exchanged while collections may run: a hook that
/// replaces another keeps the old one and calls it too.
extern std::atomic<kest_scan_roots_hook_fn> kest_scan_roots_hook;

/// Number of register spill slots in one area (see kest/stack.h).
constexpr int KEST_GC_REGS_SLOTS = 16;

/// Visits a parked thread's roots: its local-root frames, the live slots of its
/// language stack and its register spill area (any may be null).
/// @caller a root-scanning hook, during a collection. @raises nothing.
/// @blocks never.
void kest_do_local_roots(scanning_action action, scanning_action_flags flags, void* data,
                         kest_root_frame* roots, kest_stack* stack, value* gc_regs);

// ---- the collector ------------------------------------------------------
/// Runs a full stop-the-world collection and returns once it is over (joins
/// one already in progress instead of starting a second).
/// @caller holds the runtime (outside any runtime it is a fatal error).
/// @raises nothing.
/// @blocks until every running domain has reached a safepoint (or is outside
/// its runtime, served by its bt thread), the heap is marked and swept, and
/// the finalizers have run.
void kest_collect(void);

/// Counters of the collector, for tests and tools.
struct kest_gc_counters {
  uint64_t collections;        ///< collections completed
  uint64_t live_blocks;        ///< heap blocks alive after the last sweep
  uint64_t customs_finalized;  ///< finalizers run, in all
};
/// The collector's counters now.
/// @caller any thread. @raises nothing. @blocks never.
kest_gc_counters kest_gc_stats(void);

#pragma GCC visibility pop
