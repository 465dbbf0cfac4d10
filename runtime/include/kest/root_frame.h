/// @file
/// The local-root frame, in the one layout that C and C++ code share (a C
/// header: kest/native.h pushes these frames from C).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include "kest/value.h"
#else
/// The host's tagged machine word (see kest/value.h).
typedef intptr_t value;
#endif

/// Most addresses a local-root frame holds.
#define KEST_ROOT_SLOTS 8

/// A local-root frame names the addresses of some local values. Frames chain
/// at the domain state's `local_roots`, innermost first; the collector reads
/// (and may update) the values through them.
struct kest_root_frame {
  struct kest_root_frame* next;    ///< the enclosing frame
  intptr_t count;                  ///< slots in use
  value* slots[KEST_ROOT_SLOTS];   ///< addresses of the rooted values
};
#ifndef __cplusplus
/// The frame's type by its plain name, as C++ code has it.
typedef struct kest_root_frame kest_root_frame;
#endif
