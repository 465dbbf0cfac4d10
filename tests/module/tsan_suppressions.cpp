// Under ThreadSanitizer: the lock-order report that tsan.supp explains. The
// definition must be in the executable, where the sanitizer runtime finds it.
#if defined(__SANITIZE_THREAD__)
#define KEST_MODULE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KEST_MODULE_TSAN 1
#endif
#endif

#ifdef KEST_MODULE_TSAN
extern "C" const char* __tsan_default_suppressions() {
  // Same entries as tsan.supp (see there for why it cannot deadlock).
  return "deadlock:st_masterlock_release\n"
         "deadlock:st_thread_yield\n";
}
#endif
