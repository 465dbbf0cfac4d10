// Allocation. The fast path takes no process-wide lock: a block is taken from
// the allocating domain's free list of its size (refilled by the sweep) or
// malloc'ed, and pushed on the domain's own list; only the domain's runtime
// holder and the stopped-world collector touch either.
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

// The most fields a header can count. A larger request is refused before
// its byte size is computed, which would wrap around.
constexpr uintptr_t MAX_WOSIZE = UINTPTR_MAX >> KEST_HEADER_WOSIZE_SHIFT;

// The values an entry point stores into the block it makes, rooted while
// a collection runs on the way (nothing for none): the caller's own roots
// need not hold them. Made only on the paths that collect, so that the fast
// path keeps them in registers.
template <class... V>
class kept_across_collection {
 public:
  kept_across_collection(kest_domain_state* st, V&... vs) : st_(st), frame_{nullptr, (intptr_t)sizeof...(V), {&vs...}} {
    if constexpr (sizeof...(V) > 0) {
      frame_.next = st_->local_roots;
      st_->local_roots = &frame_;
    }
  }
  ~kept_across_collection() {
    if constexpr (sizeof...(V) > 0) st_->local_roots = frame_.next;
  }
  kept_across_collection(const kept_across_collection&) = delete;
  kept_across_collection& operator=(const kept_across_collection&) = delete;

 private:
  kest_domain_state* st_;
  kest_root_frame frame_;
};

// Every allocation is a safepoint for collections only: it takes part in a
// collection in progress and starts one past the threshold, but never runs
// hooks or language code, so callers' sequences are never interleaved with
// other threads' language code here. `keep` are the values the entry point
// stores into the new block. `call` names the caller's entry point in the
// refusal of a thread that does not hold the runtime (the block would join a
// list that the holder is changing). Inlined into each entry point, so that
// the name costs the fast path nothing.
template <class... V>
[[gnu::always_inline]] inline value alloc_block(uintptr_t wosize, unsigned tag, const char* call, V&... keep) {
  kest_domain_state* st = state_of_holder(call);
  kest_domain_private* p = st->priv;
  if (__builtin_expect(kest_fault_hit(KEST_FAULT_HEAP), 0)) kest_raise_out_of_memory();
  if (__builtin_expect(g_stw_active_epoch.load(std::memory_order_acquire) != 0, 0)) {
    kept_across_collection<V...> kept(st, keep...);
    stw_participate(st);
  }
  p->words_since_gc += wosize + 2;
  if (__builtin_expect(p->words_since_gc > kest_params->gc_threshold_words, 0)) {
    kept_across_collection<V...> kept(st, keep...);
    kest_collect();
  }
  kest_block_prefix* b = nullptr;
  if (wosize <= SMALL_BLOCK_WORDS && (b = p->free_small[wosize]) != nullptr) {
    p->free_small[wosize] = b->next;
  } else {
    b = (kest_block_prefix*)malloc(sizeof(kest_block_prefix) + wosize * sizeof(value));
  }
  if (__builtin_expect(b == nullptr, 0)) {
    {
      kept_across_collection<V...> kept(st, keep...);
      kest_collect();
    }
    b = (kest_block_prefix*)malloc(sizeof(kest_block_prefix) + wosize * sizeof(value));
    if (!b) kest_raise_out_of_memory();
  }
  b->header = make_header(wosize, tag);
  b->next = p->blocks;
  p->blocks = b;
  if (kest_memprof_thread* m = p->memprof_current) {
    // Single writer (the runtime holder): a plain add keeps the fast path free
    // of read-modify-write instructions.
    m->words.store(m->words.load(std::memory_order_relaxed) + wosize + 1, std::memory_order_relaxed);
  }
  return value_of_block_prefix(b);
}

}  // namespace

value kest_alloc(uintptr_t wosize, unsigned tag) {
  if (__builtin_expect(wosize > MAX_WOSIZE, 0)) kest_raise_out_of_memory();
  value v = alloc_block(wosize, tag, "kest_alloc");
  if (tag < KEST_FIRST_OPAQUE_TAG) {
    for (uintptr_t i = 0; i < wosize; i++) raw_field(v, i) = kest_unit;
  } else {
    memset((void*)v, 0, wosize * sizeof(value));
  }
  return v;
}

value kest_alloc_1(unsigned tag, value a) {
  value v = alloc_block(1, tag, "kest_alloc_1", a);
  raw_field(v, 0) = a;
  return v;
}

value kest_alloc_2(unsigned tag, value a, value b) {
  value v = alloc_block(2, tag, "kest_alloc_2", a, b);
  raw_field(v, 0) = a;
  raw_field(v, 1) = b;
  return v;
}

value kest_alloc_3(unsigned tag, value a, value b, value c) {
  value v = alloc_block(3, tag, "kest_alloc_3", a, b, c);
  raw_field(v, 0) = a;
  raw_field(v, 1) = b;
  raw_field(v, 2) = c;
  return v;
}

namespace {
value alloc_string(const char* bytes, uintptr_t len, const char* call) {
  if (__builtin_expect(len > (MAX_WOSIZE - 2) * sizeof(value), 0)) kest_raise_out_of_memory();
  uintptr_t words = 1 + (len + sizeof(value)) / sizeof(value);  // length word, bytes, NUL
  value s = alloc_block(words, KEST_TAG_STRING, call);
  raw_field(s, words - 1) = 0;  // zero the tail so padding bytes are defined
  raw_field(s, 0) = (value)len;
  char* text = (char*)&raw_field(s, 1);
  if (len) memcpy(text, bytes, len);
  text[len] = '\0';
  return s;
}
}  // namespace

value kest_alloc_string_len(const char* bytes, uintptr_t len) {
  return alloc_string(bytes, len, "kest_alloc_string_len");
}

value kest_alloc_string(const char* s) { return alloc_string(s, strlen(s), "kest_alloc_string"); }

value kest_alloc_closure(kest_code code, value env) {
  value c = alloc_block(2, KEST_TAG_CLOSURE, "kest_alloc_closure", env);
  raw_field(c, 0) = (value)code;
  raw_field(c, 1) = env;
  return c;
}

value kest_alloc_custom(const kest_custom_operations* ops, uintptr_t bytes, uintptr_t mem,
                        uintptr_t max) {
  if (__builtin_expect(bytes > (MAX_WOSIZE - 1) * sizeof(value), 0)) kest_raise_out_of_memory();
  uintptr_t words = 1 + (bytes + sizeof(value) - 1) / sizeof(value);
  if (mem != 0 && max != 0) {
    // Outside memory speeds the next collection up in proportion.
    kest_domain_private* p = state_of_holder("kest_alloc_custom")->priv;
    p->words_since_gc += (uintptr_t)((double)mem / (double)max * (double)kest_params->gc_threshold_words);
  }
  value v = alloc_block(words, KEST_TAG_CUSTOM, "kest_alloc_custom");
  memset((void*)v, 0, words * sizeof(value));
  raw_field(v, 0) = (value)ops;
  return v;
}

void heap_release_free_lists(kest_domain_private* p) {
  for (uintptr_t w = 0; w <= SMALL_BLOCK_WORDS; w++) {
    while (kest_block_prefix* b = p->free_small[w]) {
      p->free_small[w] = b->next;
      free(b);
    }
  }
}


int kest_compare(value a, value b) {
  if (a == b) return 0;
  if (kest_is_int(a) || kest_is_int(b)) {
    if (kest_is_int(a) && kest_is_int(b)) return kest_int_of_value(a) < kest_int_of_value(b) ? -1 : 1;
    return kest_is_int(a) ? -1 : 1;  // integers before blocks
  }
  unsigned ta = kest_tag_of(a), tb = kest_tag_of(b);
  if (ta != tb) return ta < tb ? -1 : 1;
  switch (ta) {
    case KEST_TAG_STRING: {
      uintptr_t la = kest_string_length(a), lb = kest_string_length(b);
      int c = memcmp(kest_string_bytes(a), kest_string_bytes(b), la < lb ? la : lb);
      if (c != 0) return c < 0 ? -1 : 1;
      return la == lb ? 0 : (la < lb ? -1 : 1);
    }
    case KEST_TAG_CUSTOM: {
      const kest_custom_operations* oa = kest_custom_ops_of(a);
      if (oa == kest_custom_ops_of(b) && oa->compare) return oa->compare(a, b);
      return (uintptr_t)a < (uintptr_t)b ? -1 : 1;
    }
    case KEST_TAG_CLOSURE:
      return (uintptr_t)a < (uintptr_t)b ? -1 : 1;
    default: {
      uintptr_t wa = kest_wosize_of(a), wb = kest_wosize_of(b);
      if (wa != wb) return wa < wb ? -1 : 1;
      for (uintptr_t i = 0; i < wa; i++) {
        int c = kest_compare(kest_field(a, i), kest_field(b, i));
        if (c != 0) return c;
      }
      return 0;
    }
  }
}
