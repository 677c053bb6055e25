#pragma once

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <cstdint>

namespace crash {

// What the dump describes: the capturing thread's state at the failure.
struct CrashDumpInput {
  pid_t pid = 0;
  std::uint32_t thread_id = 0;
  std::uint32_t exception_code = 0;
  const char* origin = "unknown";
  const char* exception_type = "";
  const siginfo_t* signal = nullptr;     // null when the failure was not a signal
  const ucontext_t* context = nullptr;   // registers of the failing thread, if known
  bool context_is_signal_frame = false;  // `context` was handed to a signal handler
};

// Writes the dump, a format of our own: a text header (identity, signal, registers), a
// bounded window of the stack above the stack pointer, the memory maps and a backtrace.
// The backtrace comes last because unwinding is the step most likely to stall on a
// damaged process. Runs on the dump thread while the failing thread waits; uses no heap.
// False with errno set when a write fails.
bool write_crash_dump(int fd, const CrashDumpInput& input);

}  // namespace crash
