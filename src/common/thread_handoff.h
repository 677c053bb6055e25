#pragma once

// Work handed to another thread through a queue the thread sanitizer cannot see into, such
// as a GLib main context (GLib is not instrumented and locks with futexes of its own), reaches
// the other thread with no happens-before edge the sanitizer knows of, so every touch of the
// handed object looks like a race. The sender marks the object with `handoff_release` just
// before queueing it and the receiver with `handoff_acquire` before its first touch; the pair
// states the edge the queue really gives. Outside the thread sanitizer both are nothing.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace plim {

inline void handoff_release([[maybe_unused]] const void* handed) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(handed));
#endif
}

inline void handoff_acquire([[maybe_unused]] const void* handed) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(handed));
#endif
}

}  // namespace plim
