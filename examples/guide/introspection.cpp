// Seeing threads: status, names and OS ids, the domain's threads, a
// thread-local value, and a handler for exceptions that end threads.
#include <cstdio>
#include <cstring>

#include "kest/kest.h"
#include "kest/thread.h"

static value key = kest_unit;  // a global root: the key lives for the program

static value worker(value env, value) {  // env: a mutex the main thread holds
  kest::thread::set_name("kest-worker");
  kest::thread::local_set(key, kest_alloc_string("this thread's own"));
  kest::mutex::lock(env);  // blocked here until main lets it go
  kest::mutex::unlock(env);
  const char* mine = kest_string_bytes(kest::thread::local_get(key, kest_unit));
  if (strcmp(mine, "this thread's own") != 0) kest_failwith("lost its local");
  kest_failwith("done, by raising");  // goes to the handler below
}

static int handled = 0;
static value on_uncaught(value, value arg) {  // arg: {descriptor, exception}
  char* text = kest_format_exception(kest_field(arg, 1));
  printf("thread %ld ended by %s\n", (long)kest::thread::id(kest_field(arg, 0)), text);
  kest_stat_free(text);
  handled++;
  return kest_unit;
}

int main() {
  kest_runtime_init(nullptr);
  kest_register_global_root(&key);
  key = kest::thread::local_key();
  kest::thread::local_set(key, kest_value_of_int(1));  // main's own value
  kest::thread::set_uncaught_handler(kest_alloc_closure(on_uncaught, kest_unit));
  value m = kest::mutex::create(), th = kest_unit;
  kest_local_roots roots(m, th);
  kest::mutex::lock(m);
  th = kest::thread::create(kest_alloc_closure(worker, m));
  while (kest::thread::status(th).state != kest::thread::run_state::blocked) kest::thread::yield();
  kest::thread::thread_status s = kest::thread::status(th);
  value name = kest::thread::name(th);
  printf("%s (OS id %d) is blocked in %s; %lu threads live, main is %ld\n", kest_string_bytes(name),
         kest::thread::native_id(th), s.blocked_in, (unsigned long)kest_wosize_of(kest::thread::list()),
         (long)kest::thread::id(kest::thread::main()));
  kest::mutex::unlock(m);
  kest::thread::join(th);
  bool ok = handled == 1 && kest::thread::status(th).state == kest::thread::run_state::ended_by_exception &&
            kest::thread::local_get(key, kest_unit) == kest_value_of_int(1);
  return ok ? 0 : 1;
}
