// Lock rules the compiler checks: Clang's thread-safety analysis reads these
// attributes (scripts/lint.sh runs it with -Wthread-safety); other compilers
// see nothing.
//
//   GUARDED_BY(mu)   the member is read and written only with `mu` held
//   REQUIRES(mu)     the caller holds `mu`
//   EXCLUDES(mu)     the caller does not hold `mu` (the function takes it)
//   ACQUIRE/RELEASE  the function takes or gives back the capability
#pragma once

#if defined(__clang__)
#define THREAD_ANNOTATION_ATTRIBUTE(x) __attribute__((x))
#else
#define THREAD_ANNOTATION_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY THREAD_ANNOTATION_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) THREAD_ANNOTATION_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION_ATTRIBUTE(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION_ATTRIBUTE(no_thread_safety_analysis)
