// The native backtrace of a domain's runtime holder, for the overrun report:
// taken in the holder by a signal handler, named and written by the tick
// thread that asks for it (protocol at the top of st_holder_backtrace.cpp).
#pragma once

#include <cstdint>

// The signal the backtraces use: SIGRTMIN + this.
constexpr int HOLDER_BACKTRACE_SIGNAL_OFFSET = 5;

// Installs the handler (once; it is never removed). 0, or EBUSY when the
// program has a handler of its own on the signal, or the error of sigaction.
int holder_backtrace_install(void);

// Asks the thread of kernel id `tid` for its backtrace and writes it to `fd`,
// one frame a line, each line starting with `prefix`; or one line saying why
// there is none (the thread did not answer, another backtrace is being taken).
// Waits for the answer for a bounded time.
void holder_backtrace_write(int fd, int32_t tid, const char* prefix);

// Fork child only (one thread exists): the request lock may be a copy held
// by a tick thread of the parent; it is re-made and the request cleared.
void holder_backtrace_after_fork(void);
