/// @file
/// The kest host runtime: everything an embedder or a thread library includes.
///
/// Contracts. Each function says who may call it ("Caller"), what it raises
/// and what it waits for ("Blocks"). "Holds the runtime" means the calling
/// system thread holds its domain's runtime (it is the domain's running
/// thread, outside any blocking section); "raises" means a C++ throw that only
/// a handler of the runtime (kest_protect, a callback, a domain's or a thread's
/// start) may catch, so a caller that raises needs one on its stack.
///
/// The calls that need the runtime held and read the calling thread's state
/// anyway (allocation, callbacks and kest_protect, raising and making
/// exceptions, kest_poll, kest_collect, pending actions, local-root frames,
/// the language stack, entering a blocking section) check their caller with
/// that read: from a thread that does not hold its domain's runtime (one in a
/// blocking section, or bound to no domain) each is a fatal error naming the
/// call and the rule. Leaving a blocking section is refused the same way to a
/// thread that holds the runtime already.
#pragma once

#include "kest/domain.h"
#include "kest/fail.h"
#include "kest/heap.h"
#include "kest/io.h"
#include "kest/memory.h"
#include "kest/signals.h"
#include "kest/stack.h"
#include "kest/value.h"
