// The kit's waits are the module's own (wait.h, whose top states their
// contract): timed, interruptible, ended by a signal handler's exception,
// and measured on CLOCK_MONOTONIC.
#pragma once

#include "wait.h"

namespace kest {
namespace kit_wait = waits;
}
