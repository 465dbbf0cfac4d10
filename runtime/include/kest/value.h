// Values of the kest runtime: tagged machine words and heap blocks.
//
// A value is a machine word. An integer n is stored as 2n+1, so every integer
// has its low bit set. Any other non-zero word with the low two bits clear is
// a pointer to the first field of a heap block; one header word precedes the
// fields and holds the field count, an 8-bit tag and the collector's colour.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma GCC visibility push(default)  // the exported API

typedef intptr_t value;
typedef uintptr_t kest_header;

constexpr value kest_value_of_int(intptr_t n) { return (value)(((uintptr_t)n << 1) + 1); }
constexpr intptr_t kest_int_of_value(value v) { return v >> 1; }
constexpr value kest_unit = kest_value_of_int(0);
constexpr value kest_false = kest_value_of_int(0);
constexpr value kest_true = kest_value_of_int(1);

constexpr bool kest_is_int(value v) { return (v & 1) != 0; }
// Exception results of kest_callback_exn have bit 1 set and are not blocks.
constexpr bool kest_is_block(value v) { return v != 0 && (v & 3) == 0; }

// Tags. Ordinary blocks use 0..KEST_MAX_ORDINARY_TAG; every field is a value.
enum : unsigned {
  KEST_MAX_ORDINARY_TAG = 239,
  KEST_TAG_CLOSURE = 240,    // field 0: code pointer (raw), field 1: environment
  KEST_TAG_EXCEPTION = 241,  // field 0: name (string), field 1: argument
  KEST_FIRST_OPAQUE_TAG = 250,  // blocks from here on are never scanned
  KEST_TAG_STRING = 250,     // field 0: byte length (raw), then the bytes, NUL terminated
  KEST_TAG_CUSTOM = 251,     // field 0: operations table (raw), then the payload
};

// Header layout: tag in bits 0..7, colour in bits 8..9, field count above.
constexpr unsigned KEST_HEADER_TAG_BITS = 8;
constexpr unsigned KEST_HEADER_COLOUR_SHIFT = 8;
constexpr unsigned KEST_HEADER_WOSIZE_SHIFT = 10;

inline kest_header& kest_header_of(value v) { return ((kest_header*)v)[-1]; }
inline unsigned kest_tag_of(value v) { return (unsigned)(kest_header_of(v) & 0xFF); }
inline uintptr_t kest_wosize_of(value v) { return kest_header_of(v) >> KEST_HEADER_WOSIZE_SHIFT; }
inline value& kest_field(value v, uintptr_t i) { return ((value*)v)[i]; }

// Strings.
inline uintptr_t kest_string_length(value s) { return (uintptr_t)kest_field(s, 0); }
inline char* kest_string_bytes(value s) { return (char*)&kest_field(s, 1); }

// Closures: language code is a C++ function of an environment and an argument.
typedef value (*kest_code)(value env, value arg);
inline kest_code kest_closure_code(value c) { return (kest_code)kest_field(c, 0); }
inline value kest_closure_env(value c) { return kest_field(c, 1); }

// Custom blocks.
struct kest_custom_operations;
inline const kest_custom_operations* kest_custom_ops_of(value v) {
  return (const kest_custom_operations*)kest_field(v, 0);
}
inline void* kest_custom_data(value v) { return (void*)&kest_field(v, 1); }

#pragma GCC visibility pop
