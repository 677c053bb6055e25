#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "modules/services/child.h"
#include "modules/services/process_error.h"
#include "modules/services/process_launcher.h"

namespace Yelt::Process {

// The bounded child processes of one script context. Every operation runs on the thread
// that made the service (any other gets "PROCESS_WRONG_OWNER"), so the table has no lock.
// Nothing is delivered asynchronously: callers poll status and read.
class ProcessService {
 public:
  using Launcher = std::function<std::unique_ptr<Child>(SpawnRequest)>;

  static constexpr size_t kMaxChildren = 16;
  static constexpr uint64_t kMaxHandle = 9007199254740991ull;  // 2^53 - 1

  ProcessService();
  // A service that starts its children through `launcher` (tests replace the real one).
  explicit ProcessService(Launcher launcher);
  // Kills every tree, then waits for all of them within one 2000 ms budget.
  ~ProcessService();
  ProcessService(const ProcessService&) = delete;
  ProcessService& operator=(const ProcessService&) = delete;

  // Options: argv, cwd, env, and optional stdinLimit, stdoutLimit, stderrLimit. Answers
  // the new handle.
  uint64_t spawn(const nlohmann::json& options);
  // exitCode, outputDrained, pid, rootExited, stdinClosed, stdinFailed, treeExited.
  nlohmann::json status(uint64_t handle);
  ReadResult read(uint64_t handle, std::string_view stream, uint64_t maxBytes);
  uint64_t write(uint64_t handle, const uint8_t* data, size_t size);
  void closeStdin(uint64_t handle);
  // Options: graceMs and forceMs (0 to 5000, default 1000). The status with `forced`.
  nlohmann::json terminate(uint64_t handle, const nlohmann::json& options);
  // Removes a child whose root and tree have exited and whose output is drained.
  void close(uint64_t handle);

 private:
  void checkOwner() const;
  Child& find(uint64_t handle);

  std::thread::id owner_;
  std::map<uint64_t, std::unique_ptr<Child>> children_;
  Launcher launcher_;
};

}  // namespace Yelt::Process
