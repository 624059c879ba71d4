#pragma once

// Hand-offs through a library that is not built with ThreadSanitizer (gRPC
// passes our objects to its threads through its own atomics, which the
// sanitizer cannot see). The side that gives an object to the library marks
// it handed over; the library's callback marks it taken before touching it.
// Everything written before the hand-over is then known to come before
// everything read after it. Nothing happens in other builds.

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SIGNALING_TSAN_ANNOTATIONS 1
#endif
#endif
#if !defined(SIGNALING_TSAN_ANNOTATIONS) && defined(__SANITIZE_THREAD__)
#define SIGNALING_TSAN_ANNOTATIONS 1
#endif

#ifdef SIGNALING_TSAN_ANNOTATIONS
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace signaling {

inline void MarkHandedToLibrary(const void* object) {
#ifdef SIGNALING_TSAN_ANNOTATIONS
  __tsan_release(const_cast<void*>(object));
#else
  (void)object;
#endif
}

inline void MarkTakenFromLibrary(const void* object) {
#ifdef SIGNALING_TSAN_ANNOTATIONS
  __tsan_acquire(const_cast<void*>(object));
#else
  (void)object;
#endif
}

}  // namespace signaling
