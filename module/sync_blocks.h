// Heap blocks of the module's mutexes and condition variables: custom blocks
// whose payload holds the POSIX object itself (the collector never moves a
// block, so the object's address is stable while the block lives).
#pragma once

#include <pthread.h>

#include "kest/value.h"

namespace kest::sync_blocks {

value make_mutex();
value make_condition();

// The POSIX object of a block made above. Raises InvalidArgument naming
// `operation` for any other value.
pthread_mutex_t* mutex_of(value m, const char* operation);
pthread_cond_t* condition_of(value c, const char* operation);

}  // namespace kest::sync_blocks
