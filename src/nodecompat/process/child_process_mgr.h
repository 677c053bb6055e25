#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "nodecompat/process/output_window.h"
#include "platform/files/file_handle.h"
#include "platform/process/linux_process.h"

// The process-wide service behind the script module child_process: it starts children,
// keeps a table of them, turns their output, the ends of their output pipes, their exit
// and their failures into events queued for the owning script context, and wakes that
// context. Every child belongs to one owner (a script context's token) and is named by
// (owner, id); a context's teardown releases its owner.
namespace ChildProcess {

// What one of a child's descriptors 0, 1 and 2 is connected to: a pipe to the host, the
// host's own descriptor, the null device, or an open file the script named by its
// descriptor (SpawnOptions::descriptors).
enum class StdioKind : uint8_t { Pipe, Inherit, Ignore, Descriptor };

struct SpawnOptions {
  std::string cwd;  // empty: the host's current directory
  // The child's whole environment; absent: the host's. An empty map is an empty
  // environment, so nothing of the host's leaks into a child that asked for none.
  std::optional<std::unordered_map<std::string, std::string>> env;
  bool windowsHide = false;  // parsed for callers; nothing to hide here
  std::array<StdioKind, 3> stdio{StdioKind::Pipe, StdioKind::Pipe, StdioKind::Pipe};  // by descriptor
  bool piped(int fd) const { return stdio[static_cast<size_t>(fd)] == StdioKind::Pipe; }
  // By descriptor, for StdioKind::Descriptor: the host's own copy of what the child gets,
  // closed with the last copy of the options.
  std::array<std::shared_ptr<const platform::FileHandle>, 3> descriptors;
  bool detached = false;
  uint64_t maxBuffer = 0;  // per output stream; 0 = no limit
  int32_t timeout = 0;     // milliseconds, SpawnSync only; below 1 = none
  std::string input;       // SpawnSync only: what a piped stdin gets before its end
};

// The failure texts of a child ended for its output (its `Error` event, a synchronous
// run's `error`) and of a synchronous run ended by its time limit.
inline constexpr const char* kMaxBufferExceeded = "maxBuffer exceeded";
inline constexpr const char* kTimedOut = "process timed out";

struct SpawnResult {
  int32_t id = 0;
  int32_t pid = 0;
  std::string error;
};

struct SyncResult {
  int32_t pid = 0;
  int32_t status = -1;  // -1 also when a signal ended the child
  int32_t signal = 0;   // the signal that ended the child, or 0
  std::string stdout;
  std::string stderr;
  bool timedOut = false;
  std::string error;
};

// A child's events: its output and the ends of its output pipes; Exit when the child has
// ended (code and signal), which may come before the last output when a descendant holds a
// pipe; Closed last, once the child has ended and every pipe of it is closed; the reports
// of its stdin writes and close (code 0 or an errno); and Error.
enum class ProcessEventKind : int32_t { StdoutData = 0, StderrData = 1, StdoutEnd = 2, StderrEnd = 3, Exit = 4, Error = 5,
                                       StdinWritten = 6, Closed = 7, StdinClosed = 8 };

struct ProcessEvent {
  uint64_t owner = 0;
  int32_t id = 0;
  int32_t pid = 0;
  ProcessEventKind kind = ProcessEventKind::Error;
  std::string data;
  // Exit and Closed: the exit status, -1 for a child ended by a signal; the stdin reports:
  // 0 or the errno of the failure; -1 for every other kind.
  int32_t code = -1;
  int32_t signal = 0;  // Exit and Closed: the signal that ended the child, or 0
  // A data event's share of its stream's undelivered output, given back when the event
  // is destroyed: once its script has taken and delivered it, or when it is dropped.
  std::shared_ptr<const OutputCredit> credit;
};

struct ProcessEntry;

class ChildProcessMgr {
 public:
  ChildProcessMgr() = delete;

  // 1, 2, ...; throws std::overflow_error "child process owner token space exhausted"
  // once the counter has wrapped.
  static uint64_t NewOwnerToken();
  // `context` is only handed to the wake service. Throws std::runtime_error "Invalid
  // UTF-8 path or environment value" for text that is not UTF-8, std::invalid_argument for
  // text holding a NUL byte (both also from SpawnSync).
  static SpawnResult Spawn(uint64_t owner, void* context, const std::string& file, const std::vector<std::string>& args,
                           const SpawnOptions& options);
  static SyncResult SpawnSync(const std::string& file, const std::vector<std::string>& args,
                              const SpawnOptions& options);
  static bool HasEvents(uint64_t owner);
  static std::vector<ProcessEvent> TakeEvents(uint64_t owner);
  // The events of one child only, leaving every other event queued in order.
  static std::vector<ProcessEvent> TakeChildEvents(uint64_t owner, int32_t id);
  // Queues the bytes for the child's stdin; never blocks. False when the child or its
  // stdin is gone.
  static bool WriteStdin(uint64_t owner, int32_t id, const std::string& bytes);
  // As WriteStdin; a StdinWritten event reports the chunk's end unless it answers false.
  static bool QueueStdin(uint64_t owner, int32_t id, const std::string& bytes);
  // Closes the child's stdin after what is queued. True when a StdinClosed event will
  // report the close; false when there is nothing to wait for.
  static bool CloseStdin(uint64_t owner, int32_t id);
  // Ends the child and its process tree; its exit reports `signal` (a signal number).
  // False for an unknown child.
  static bool Kill(uint64_t owner, int32_t id, int signal);
  static bool GetExitCode(uint64_t owner, int32_t id, int32_t& code);
  static void Remove(uint64_t owner, int32_t id);
  static void ReleaseOwner(uint64_t owner);
  static std::shared_ptr<ProcessEntry> FindEntry(uint64_t owner, int32_t id);
};

}  // namespace ChildProcess
