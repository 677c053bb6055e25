#pragma once

#include <quickjs.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nodecompat/worker/message.h"
#include "nodecompat/worker/worker_context_state.h"

namespace QjsWorker {

// The settings of one worker: filled by the Worker constructor, copied into the worker at
// creation and only read afterwards.
struct WorkerConfig {
  uint64_t owner = 0;              // owner token of the creating context; 0 is invalid
  JSContext* wake_owner = nullptr;  // the creating context, woken for each of its events
  std::string entry;               // resolved path, "vfs://" path or "[worker eval]"
  std::string base_dir;            // where the worker resolves its imports; may be "vfs://..."
  std::string eval_source;
  bool is_eval = false;
  std::shared_ptr<NodeCompat::Qjs::Message> worker_data;
  uint64_t memory_limit = 0;  // bytes; 0 = no limit
  uint64_t stack_size = 0;    // bytes; 0 = the engine's default
  double max_old_generation_size_mb = 0;
  double max_young_generation_size_mb = 0;
  double code_range_size_mb = 0;
  double stack_size_mb = 0;
  NodeCompat::Qjs::EnvironmentData environment_data;
  // The creator's only disk folders for code (a verified start); none when unrestricted.
  std::optional<std::vector<std::filesystem::path>> allowed_roots;

  WorkerConfig() = default;
  WorkerConfig(WorkerConfig&&) noexcept = default;
  WorkerConfig& operator=(WorkerConfig&&) noexcept = default;
  // The environment data's records are copied with their own shared-memory references.
  WorkerConfig(const WorkerConfig& other);
};

}  // namespace QjsWorker
