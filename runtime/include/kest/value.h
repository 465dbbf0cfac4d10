/// @file
/// Values of the kest runtime: tagged machine words and heap blocks.
///
/// A value is a machine word. An integer n is stored as 2n+1, so every integer
/// has its low bit set. Any other non-zero word with the low two bits clear is
/// a pointer to the first field of a heap block; one header word precedes the
/// fields and holds the field count, an 8-bit tag and the collector's colour.
///
/// The conversions of integers are pure: any thread may use them. The
/// accessors of blocks read the heap: a thread uses them on blocks it keeps
/// alive (rooted) while it holds its domain's runtime. None of them raises,
/// allocates or blocks.
///
/// In the heap checking mode (kest_runtime_params::gc_check, or
/// KEST_GC_CHECK=1 in the environment) the collector marks each block it
/// frees and fills its fields with KEST_FREED_FILL, and the accessors below
/// end the process with a fatal error naming the access and the address when
/// they meet such a block or such a fill: a value that was not kept in a root
/// then fails at its first use instead of reading whatever reused the memory.
/// With the mode off each check is one predictable branch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#pragma GCC visibility push(default)  // the exported API

/// A value: a tagged integer or a pointer to a heap block's first field.
typedef intptr_t value;
/// The word before a block's fields: field count, colour and tag.
typedef uintptr_t kest_header;

/// @name Heap checking mode
/// @{

/// Non-zero in the heap checking mode. Set once by kest_runtime_init, before
/// any other thread of the runtime exists; read by the accessors.
extern int kest_heap_checking;
/// The word every field of a freed block holds in the checking mode: no valid
/// value (neither an integer nor a block the heap made; on 64-bit machines no
/// address at all, so a raw dereference faults at once).
constexpr value KEST_FREED_FILL = (value)0xfeedfa11deadb10cULL;
/// The low bits of a freed block's header in the checking mode: a colour (3)
/// and a tag (255) that no live block has; the field count stays.
constexpr uintptr_t KEST_FREED_HEADER_MARK = 0x3FF;
/// The checking mode's test behind the accessors: ends the process with a
/// fatal error naming @p access and @p v when @p v is a freed block or the
/// fill of one; returns otherwise. @caller any thread. @raises nothing.
void kest_check_heap_access(value v, const char* access);
/// The same for an integer conversion: ends the process when @p v is the fill
/// of a freed block's field.
void kest_check_int_access(value v, const char* access);
/// @}

/// The value of integer @p n (2n+1); @p n must fit in 63 bits.
constexpr value kest_value_of_int(intptr_t n) { return (value)(((uintptr_t)n << 1) + 1); }
/// The integer a tagged integer @p v stands for.
constexpr intptr_t kest_int_of_value(value v) {
  // The same flag as the block accessors': beside them the compiler tests it
  // once for all.
  if (!std::is_constant_evaluated() && __builtin_expect(kest_heap_checking != 0, 0))
    kest_check_int_access(v, "kest_int_of_value");
  return v >> 1;
}
/// The unit value (integer 0).
constexpr value kest_unit = kest_value_of_int(0);
/// The boolean false (integer 0).
constexpr value kest_false = kest_value_of_int(0);
/// The boolean true (integer 1).
constexpr value kest_true = kest_value_of_int(1);

/// Whether @p v is a tagged integer.
constexpr bool kest_is_int(value v) { return (v & 1) != 0; }
/// Whether @p v points to a heap block. Exception results of
/// kest_callback_exn have bit 1 set and are not blocks.
constexpr bool kest_is_block(value v) { return v != 0 && (v & 3) == 0; }

/// Tags. Ordinary blocks use 0..KEST_MAX_ORDINARY_TAG; every field is a value.
enum : unsigned {
  KEST_MAX_ORDINARY_TAG = 239,  ///< the last tag of blocks whose fields are all values
  KEST_TAG_CLOSURE = 240,    ///< field 0: code pointer (raw), field 1: environment
  KEST_TAG_EXCEPTION = 241,  ///< field 0: name (string), field 1: argument
  KEST_FIRST_OPAQUE_TAG = 250,  ///< blocks from here on are never scanned
  KEST_TAG_STRING = 250,     ///< field 0: byte length (raw), then the bytes, NUL terminated
  KEST_TAG_CUSTOM = 251,     ///< field 0: operations table (raw), then the payload
};

// Header layout: tag in bits 0..7, colour in bits 8..9, field count above.
/// Width of the tag in a header.
constexpr unsigned KEST_HEADER_TAG_BITS = 8;
/// Position of the collector's colour (2 bits) in a header.
constexpr unsigned KEST_HEADER_COLOUR_SHIFT = 8;
/// Position of the field count in a header.
constexpr unsigned KEST_HEADER_WOSIZE_SHIFT = 10;

/// The header word of block @p v, unchecked (the collector's own access).
inline kest_header& kest_header_of(value v) { return ((kest_header*)v)[-1]; }
/// In the checking mode, the test of kest_check_heap_access.
inline void kest_checked_access(value v, const char* access) {
  if (__builtin_expect(kest_heap_checking != 0, 0)) kest_check_heap_access(v, access);
}
/// The tag of block @p v.
inline unsigned kest_tag_of(value v) {
  kest_checked_access(v, "kest_tag_of");
  return (unsigned)(kest_header_of(v) & 0xFF);
}
/// The number of fields (words) of block @p v.
inline uintptr_t kest_wosize_of(value v) {
  kest_checked_access(v, "kest_wosize_of");
  return kest_header_of(v) >> KEST_HEADER_WOSIZE_SHIFT;
}
/// Field @p i of block @p v. Stores of values go through kest_modify.
inline value& kest_field(value v, uintptr_t i) {
  kest_checked_access(v, "kest_field");
  return ((value*)v)[i];
}

/// The byte length of string @p s.
inline uintptr_t kest_string_length(value s) {
  kest_checked_access(s, "kest_string_length");
  return (uintptr_t)((value*)s)[0];
}
/// The bytes of string @p s, NUL terminated; valid while @p s is alive.
inline char* kest_string_bytes(value s) {
  kest_checked_access(s, "kest_string_bytes");
  return (char*)&((value*)s)[1];
}

/// Language code: a C++ function of a closure's environment and an argument.
/// It runs holding the runtime and may raise.
typedef value (*kest_code)(value env, value arg);
/// The code of closure @p c.
inline kest_code kest_closure_code(value c) { return (kest_code)kest_field(c, 0); }
/// The environment of closure @p c.
inline value kest_closure_env(value c) { return kest_field(c, 1); }

struct kest_custom_operations;
/// The operations table of custom block @p v.
inline const kest_custom_operations* kest_custom_ops_of(value v) {
  return (const kest_custom_operations*)kest_field(v, 0);
}
/// The payload of custom block @p v; it stays in place (the collector never
/// moves blocks) until the block is finalized.
inline void* kest_custom_data(value v) { return (void*)&kest_field(v, 1); }

#pragma GCC visibility pop
