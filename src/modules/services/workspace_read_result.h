#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace Yelt::Workspace {

constexpr uint64_t kMaxContentBytes = 33554432;  // 32 MiB, for reads and writes alike

// The whole content of a file as it was in one unchanged state.
struct ReadResult {
  std::string bytes;
  nlohmann::json info;  // {digest, identity}: identity as the reading began
};

// SHA-256 of `bytes`, as 64 lower-case hexadecimal characters.
std::string content_digest(std::string_view bytes);

// Reads the open file `fd` whole. "WORKSPACE_LIMIT" when it is larger than `max_bytes`
// (it is never read in part); "WORKSPACE_CONFLICT" when it changed while it was read.
ReadResult read_content(int fd, uint64_t max_bytes);

}  // namespace Yelt::Workspace
