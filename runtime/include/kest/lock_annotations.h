/// @file
/// Lock annotations: which lock a function needs, takes or gives up, and which
/// lock guards a field, in a form clang's thread-safety analysis checks
/// (-Wthread-safety). Under other compilers every macro expands to nothing.
///
/// A role (kest_lock_role) stands for a lock that has no single object the
/// compiler could name, such as "the domain lock of the caller's domain": it
/// is never defined, only named in annotations.
#pragma once

#if defined(__clang__)
/// Expands to the attribute under clang, to nothing otherwise.
#define KEST_LOCK_ATTRIBUTE(x) __attribute__((x))
#else
/// Nothing: the annotations are clang's.
#define KEST_LOCK_ATTRIBUTE(x)
#endif

/// On a type: its objects are locks of kind @p kind ("mutex", "role").
#define KEST_CAPABILITY(kind) KEST_LOCK_ATTRIBUTE(capability(kind))
/// On a field or variable: read and written only while @p lock is held.
#define KEST_GUARDED_BY(lock) KEST_LOCK_ATTRIBUTE(guarded_by(lock))
/// On a function: its caller holds the locks named, and still holds them after.
#define KEST_REQUIRES(...) KEST_LOCK_ATTRIBUTE(requires_capability(__VA_ARGS__))
/// On a function: it returns holding the locks named, which it did not hold.
#define KEST_ACQUIRE(...) KEST_LOCK_ATTRIBUTE(acquire_capability(__VA_ARGS__))
/// On a function: its caller holds the locks named; it returns without them.
#define KEST_RELEASE(...) KEST_LOCK_ATTRIBUTE(release_capability(__VA_ARGS__))
/// On a function: it holds the locks named when it returns @p success (the
/// first argument), and nothing new otherwise.
#define KEST_TRY_ACQUIRE(...) KEST_LOCK_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
/// On a function: it checks at run time that the caller holds the locks named
/// (ending the process otherwise); the analysis takes them as held after it.
#define KEST_ASSERT_HELD(...) KEST_LOCK_ATTRIBUTE(assert_capability(__VA_ARGS__))
/// On a function the analysis cannot follow (a lock primitive itself, a
/// fork child): its body is not checked. @p why says why, in the source.
#define KEST_NO_LOCK_ANALYSIS(why) KEST_LOCK_ATTRIBUTE(no_thread_safety_analysis)

/// The type of a role: a lock named in annotations only.
typedef int KEST_CAPABILITY("role") kest_lock_role;
