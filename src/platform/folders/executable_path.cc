/*
 * Resolves the running binary through one symlink read; a failure comes back as an empty path
 * instead of an exception.
 */
#include "platform/folders/executable_path.h"

#include <system_error>

namespace platform {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return path;
}

std::filesystem::path executable_dir() {
  auto path = executable_path();
  return path.empty() ? path : path.parent_path();
}

}  // namespace platform
