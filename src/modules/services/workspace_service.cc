#include "modules/services/workspace_service.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "modules/services/workspace_file_info.h"
#include "modules/services/workspace_paths.h"

namespace Yelt::Workspace {

namespace {

using nlohmann::json;

constexpr size_t kListBuffer = 65536;

// Shared by every service of the process: a root handle is never reused.
std::atomic<uint64_t> next_root_handle{1};

[[noreturn]] void fail(const char* code) { throw WorkspaceError(code); }

// The folder named by an absolute path, opened from "/" one name at a time. Mounts may
// be crossed on the way to a root, never below it.
platform::FileHandle open_root_path(std::string_view path) {
  if (path.size() > kMaxPathBytes || path.find('\0') != std::string_view::npos) fail("WORKSPACE_INVALID_PATH");
  check_utf8(path);
  if (path.empty() || path.front() != '/') fail("WORKSPACE_INVALID_PATH");
  platform::FileHandle current(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) fail("WORKSPACE_NOT_FOUND");
  query_file_info(current.fd());
  size_t start = path.find_first_not_of('/');
  while (start != std::string_view::npos) {
    const size_t slash = path.find('/', start);
    const std::string name(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    current = open_relative(current.fd(), name, OpenKind::directory, false, true);
    if (slash == std::string_view::npos) break;
    start = path.find_first_not_of('/', slash);
    // A separator at the very end leaves an empty last name, which the rules refuse.
    if (start == std::string_view::npos) validate_name("");
  }
  return current;
}

// Every entry name of the folder, "." and ".." left out, refused with "WORKSPACE_LIMIT"
// once there are more than `max`.
std::vector<std::string> entry_names(int dir_fd, uint64_t max) {
  platform::FileHandle reader(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!reader.valid()) fail("WORKSPACE_DENIED");
  std::vector<std::string> names;
  std::vector<char> buffer(kListBuffer);
  for (;;) {
    const long n = syscall(SYS_getdents64, reader.fd(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("WORKSPACE_IO_FAILED");
    if (n == 0) return names;
    for (long p = 0; p < n;) {
      // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
      unsigned short record = 0;
      std::memcpy(&record, buffer.data() + p + 16, sizeof record);
      if (record < 20 || p + record > n) fail("WORKSPACE_IO_FAILED");
      const char* name = buffer.data() + p + 19;
      const std::string text(name, strnlen(name, static_cast<size_t>(record) - 19));
      p += record;
      if (text == "." || text == "..") continue;
      if (names.size() >= max) fail("WORKSPACE_LIMIT");  // a listing is never cut short
      names.push_back(text);
    }
  }
}

}  // namespace

WorkspaceService::WorkspaceService() : owner_(std::this_thread::get_id()) {}

void WorkspaceService::check_owner() const {
  if (std::this_thread::get_id() != owner_) fail("WORKSPACE_WRONG_OWNER");
}

int WorkspaceService::find_root(uint64_t handle) const {
  check_owner();
  const auto found = roots_.find(handle);
  if (found == roots_.end()) fail("WORKSPACE_NOT_FOUND");
  return found->second.fd();
}

json WorkspaceService::openRoot(std::string_view path) {
  check_owner();
  if (roots_.size() >= kMaxRoots) fail("WORKSPACE_LIMIT");
  platform::FileHandle root = open_root_path(path);
  const FileInfo info = query_file_info(root.fd());
  if (!info.directory) fail("WORKSPACE_DENIED");
  const std::string canonical = platform::descriptor_path(root.fd());
  if (canonical.empty()) fail("WORKSPACE_IO_FAILED");
  check_utf8(canonical);
  const uint64_t handle = next_root_handle.fetch_add(1);
  if (handle > kMaxHandle) fail("WORKSPACE_LIMIT");
  sweep_once(root.fd());
  roots_.emplace(handle, std::move(root));
  return {{"handle", handle}, {"canonicalPath", canonical}, {"identity", info.dev + ":" + info.ino}};
}

void WorkspaceService::closeRoot(uint64_t handle) {
  find_root(handle);
  roots_.erase(handle);
}

json WorkspaceService::list(uint64_t handle, std::string_view path, uint64_t maxEntries) {
  if (maxEntries < 1 || maxEntries > kMaxListEntries) fail("WORKSPACE_LIMIT");
  const std::vector<std::string> names = split_relative_path(path, true);
  const platform::FileHandle dir = walk_directories(find_root(handle), names, names.size());
  std::vector<std::string> entries = entry_names(dir.fd(), maxEntries);
  std::sort(entries.begin(), entries.end());  // byte order: std::string compares unsigned bytes
  json result = json::array();
  for (const std::string& name : entries) {
    // A name the workspace could not address makes the folder unlistable.
    validate_name(name);
    check_utf8(name);
    platform::FileHandle entry;
    try {
      entry = open_relative(dir.fd(), name, OpenKind::file, false);
    } catch (const WorkspaceError&) {
      entry = open_relative(dir.fd(), name, OpenKind::directory, false);
    }
    const FileInfo info = query_file_info(entry.fd());
    if (info.size > kMaxHandle) fail("WORKSPACE_LIMIT");
    result.push_back({{"name", name},
                      {"kind", info.directory ? "directory" : "file"},
                      {"size", info.directory ? 0 : info.size}});
  }
  return result;
}

ReadResult WorkspaceService::read(uint64_t handle, std::string_view path, uint64_t maxBytes) {
  if (maxBytes > kMaxContentBytes) fail("WORKSPACE_LIMIT");
  const std::vector<std::string> names = split_relative_path(path, false);
  const platform::FileHandle dir = walk_directories(find_root(handle), names, names.size() - 1);
  const platform::FileHandle file = open_relative(dir.fd(), names.back(), OpenKind::file, false);
  return read_content(file.fd(), maxBytes);
}

}  // namespace Yelt::Workspace
