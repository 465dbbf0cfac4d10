// The kest host runtime: everything an embedder or a thread library includes.
#pragma once

#include "kest/domain.h"
#include "kest/fail.h"
#include "kest/heap.h"
#include "kest/io.h"
#include "kest/memory.h"
#include "kest/signals.h"
#include "kest/stack.h"
#include "kest/value.h"
