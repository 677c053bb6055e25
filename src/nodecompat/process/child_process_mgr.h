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
#include "platform/process/linux_process.h"

// The process-wide service behind the script module child_process: it starts children,
// keeps a table of them, turns their output, the ends of their output pipes, their exit
// and their failures into events queued for the owning script context, and wakes that
// context. Every child belongs to one owner (a script context's token) and is named by
// (owner, id); a context's teardown releases its owner.
namespace ChildProcess {

// What one of a child's descriptors 0, 1 and 2 is connected to: a pipe to the host, the
// host's own descriptor, or the null device.
enum class StdioKind : uint8_t { Pipe, Inherit, Ignore };

struct SpawnOptions {
  std::string cwd;  // empty: the host's current directory
  // The child's whole environment; absent: the host's. An empty map is an empty
  // environment, so nothing of the host's leaks into a child that asked for none.
  std::optional<std::unordered_map<std::string, std::string>> env;
  bool windowsHide = false;  // parsed for callers; nothing to hide here
  std::array<StdioKind, 3> stdio{StdioKind::Pipe, StdioKind::Pipe, StdioKind::Pipe};  // by descriptor
  bool piped(int fd) const { return stdio[static_cast<size_t>(fd)] == StdioKind::Pipe; }
  bool detached = false;
  uint64_t maxBuffer = 0;  // per output stream; 0 = no limit
  int32_t timeout = 0;     // milliseconds, SpawnSync only; below 1 = none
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
  int32_t status = -1;
  std::string stdout;
  std::string stderr;
  bool timedOut = false;
  std::string error;
};

enum class ProcessEventKind : int32_t { StdoutData = 0, StderrData = 1, StdoutEnd = 2, StderrEnd = 3, Exit = 4, Error = 5,
                                       StdinDrain = 6, Ended = 7 };

struct ProcessEvent {
  uint64_t owner = 0;
  int32_t id = 0;
  int32_t pid = 0;
  ProcessEventKind kind = ProcessEventKind::Error;
  std::string data;
  int32_t code = -1;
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
  // Queues the bytes for the child's stdin; never blocks.
  static bool WriteStdin(uint64_t owner, int32_t id, const std::string& bytes);
  // As WriteStdin, answering the bytes then waiting to be written (none when the child or
  // its stdin is gone). When they are `drainAt` or more, a StdinDrain event follows once
  // the child's pipe took them all.
  static std::optional<size_t> QueueStdin(uint64_t owner, int32_t id, const std::string& bytes, size_t drainAt);
  // The bytes queued for the child's stdin and not yet written; 0 for an unknown child.
  static size_t StdinBacklog(uint64_t owner, int32_t id);
  static bool CloseStdin(uint64_t owner, int32_t id);
  static bool Kill(uint64_t owner, int32_t id, bool force);
  static bool GetExitCode(uint64_t owner, int32_t id, int32_t& code);
  static void Remove(uint64_t owner, int32_t id);
  static void ReleaseOwner(uint64_t owner);
  static std::shared_ptr<ProcessEntry> FindEntry(uint64_t owner, int32_t id);
};

}  // namespace ChildProcess
