// The thread module that language code uses: threads, mutexes and condition
// variables, over the thread library's primitives.
//
// Every function is called by a thread that holds its domain's runtime; a
// call from any other thread (one bound to no domain, or a registered native
// thread outside the runtime) ends the process with a fatal error naming the
// operation, since such a thread cannot receive an exception.
// Blocking operations (join, a contended lock, a wait) give the runtime up
// while they wait, so the domain's other threads run meanwhile.
//
// The thread library is initialized once per process, on the first thread
// operation or by thread::init(); initialization needs exactly one running
// domain.
#pragma once

#include <cstdint>
#include <functional>

#include "kest/value.h"

#pragma GCC visibility push(default)  // the exported API

namespace kest::thread {

// Initializes the thread library; later calls do nothing.
void init();

// Starts a thread of the caller's domain that applies `clos` to unit and
// returns its descriptor. If the closure raises, the thread flushes the open
// channels, prints the one-line uncaught-exception report and ends; its
// joiners wake as for a normal end. Raises SystemError "Thread.create: ..."
// when no system thread can be made, InvalidArgument "Thread.create" when
// `clos` is not a closure.
value create(value clos);

// The same for a C++ callable. The callable owns what it captures (it is
// destroyed when it returns or raises, or by the collector if the thread
// never started); it must not capture heap values, which the collector
// cannot see there: pass those through a closure's environment instead.
// The callable reports errors by raising (kest_raise, kest_failwith).
value spawn(std::function<void()> body);

// Waits for the thread of descriptor `th` to end. Joining a thread that has
// already ended returns at once. Raises InvalidArgument "Thread.join" when `th`
// is not a thread descriptor.
void join(value th);

// The calling thread's descriptor.
value self();

// A descriptor's thread number: 0 for the thread that initialized the
// library, then counting up across all domains. Raises InvalidArgument
// "Thread.id" when `th` is not a thread descriptor.
intptr_t id(value th);

// Lets another thread of the domain run if one waits for the runtime.
void yield();

// Names the calling system thread as the OS shows it (the kernel keeps at
// most 15 bytes). A refusal by the OS is a runtime warning at most; a null
// `name` raises InvalidArgument "Thread.set_name".
void set_name(const char* name);

}  // namespace kest::thread

namespace kest::mutex {

// A mutex shared by language threads; freed by the collector.
value create();
// Waits, giving the runtime up, while another thread holds it. Raises
// SystemError "Mutex.lock: ..." if the caller holds it already.
void lock(value m);
// true if the caller took it; false if another thread (or the caller) holds it.
bool try_lock(value m);
// Raises SystemError "Mutex.unlock: ..." unless the caller holds it.
void unlock(value m);

}  // namespace kest::mutex

namespace kest::condition {

// A condition variable shared by language threads; freed by the collector.
value create();
// Releases `m` (held by the caller), waits for a signal with the runtime
// given up, and takes `m` back before returning. Wake-ups may be spurious:
// wait in a loop that tests the condition. Raises SystemError
// "Condition.wait: ..." if the caller does not hold `m`.
void wait(value c, value m);
// Wakes one waiter, if any.
void signal(value c);
// Wakes every waiter.
void broadcast(value c);

}  // namespace kest::condition

#pragma GCC visibility pop
