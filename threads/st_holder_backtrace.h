// The native backtrace of a domain's runtime holder, for the overrun report:
// asked for by the domain's tick thread, taken in the holder by a signal
// handler, named and written with the report's line by the library's
// backtrace thread, so that the tick thread never waits for the holder
// (protocol at the top of st_holder_backtrace.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

// The signal the backtraces use: SIGRTMIN + this.
constexpr int HOLDER_BACKTRACE_SIGNAL_OFFSET = 5;

// Installs the handler (once; it is never removed). 0, or EBUSY when the
// program has a handler of its own on the signal (before the library's, or
// put in its place since), or the error of sigaction.
int holder_backtrace_install(void);

// Hands domain `domain_id`'s report to the backtrace thread and returns at
// once: the thread asks the thread of kernel id `tid` for its backtrace and
// writes `line` (`len` bytes, its newline included), then the frames, one a
// line, each starting with `prefix` (a string with static storage); or,
// after `line`, one line saying why there is none (the thread did not
// answer, no backtrace thread could be started). False, with nothing done,
// while the domain's last report is still being written: the caller posts
// again later. Called by the domain's tick thread only.
bool holder_backtrace_post(int32_t domain_id, int32_t tid, const char* line, size_t len, const char* prefix);

// Fork child only (one thread exists): the locks may be copies held by
// threads of the parent, and the backtrace thread is gone; both are re-made
// (the thread at the next request) and every request dropped.
void holder_backtrace_after_fork(void);
