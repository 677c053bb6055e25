#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "modules/services/workspace_error.h"
#include "modules/services/workspace_read_result.h"
#include "platform/files/file_handle.h"

namespace Yelt::Workspace {

// File access for the scripts of one context, confined to the root folders they opened
// by absolute path. A root is held as an open folder descriptor and every later path is
// resolved below it one name at a time, so moving the folder does not change what a root
// addresses, and no link, ".." or mount leads out of it. Every operation runs on the
// thread that made the service (any other gets "WORKSPACE_WRONG_OWNER"), so the table has
// no lock. Reads and writes are synchronous and block that thread.
class WorkspaceService {
 public:
  static constexpr size_t kMaxRoots = 16;
  static constexpr uint64_t kMaxHandle = 9007199254740991ull;  // 2^53 - 1
  static constexpr uint64_t kMaxListEntries = 10000;

  WorkspaceService();
  ~WorkspaceService() = default;
  WorkspaceService(const WorkspaceService&) = delete;
  WorkspaceService& operator=(const WorkspaceService&) = delete;

  // {canonicalPath, handle, identity} of the folder at the absolute `path`.
  nlohmann::json openRoot(std::string_view path);
  void closeRoot(uint64_t handle);
  // The root's folder descriptor, still owned by the table.
  int find_root(uint64_t handle) const;

  // The entries of a folder below a root ({kind, name, size}, in byte order of name).
  nlohmann::json list(uint64_t handle, std::string_view path, uint64_t maxEntries);
  ReadResult read(uint64_t handle, std::string_view path, uint64_t maxBytes);
  // Creates or replaces a file so that readers see the old or the new content whole.
  // `options` is {expectedDigest: null | digest}: null when the file must not exist yet,
  // else the digest of the content the caller last read. Answers {digest, identity}.
  nlohmann::json writeAtomic(uint64_t handle, std::string_view path, const uint8_t* data, size_t size,
                             const nlohmann::json& options);

 private:
  void check_owner() const;
  // Removes what writers that died mid-write left in the folder, the first time this
  // service opens it for a root or a write.
  void sweep_once(int dir_fd);

  std::thread::id owner_;
  std::map<uint64_t, platform::FileHandle> roots_;
  std::set<std::pair<uint64_t, uint64_t>> swept_;  // folders by device and inode
};

}  // namespace Yelt::Workspace
