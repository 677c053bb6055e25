#include "modules/services/workspace_paths.h"

#include <fcntl.h>

#include <cerrno>

#include "common/utf.h"
#include "modules/services/workspace_error.h"
#include "modules/services/workspace_file_info.h"

namespace Yelt::Workspace {

namespace {

[[noreturn]] void invalid_path() { throw WorkspaceError("WORKSPACE_INVALID_PATH"); }

// Characters that other systems refuse in names pass the name rules but are refused at
// the open, as those systems would, so no workspace holds a name they cannot.
bool has_foreign_character(std::string_view name) {
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20) return true;
    switch (c) {
      case '"': case '*': case '<': case '>': case '?': case '|':
        return true;
      default:
        break;
    }
  }
  return false;
}

[[noreturn]] void fail_open(int error) {
  if (error == ENOENT) throw WorkspaceError("WORKSPACE_NOT_FOUND");
  if (error == EEXIST) throw WorkspaceError("WORKSPACE_CONFLICT");
  throw WorkspaceError("WORKSPACE_DENIED");
}

platform::FileHandle open_checked(int parent_fd, const std::string& name, int flags, platform::MountCrossing crossing,
                                  OpenKind kind) {
  int error = 0;
  platform::FileHandle handle = platform::open_child(parent_fd, name, flags, 0666, crossing, &error);
  if (!handle.valid()) fail_open(error);
  const FileInfo info = query_file_info(handle.fd());
  if (info.directory != (kind == OpenKind::directory)) throw WorkspaceError("WORKSPACE_DENIED");
  return handle;
}

}  // namespace

void check_utf8(std::string_view text) {
  // Ill-formed input does not survive the round trip: it comes back as U+FFFD.
  if (wide_to_utf8(utf8_to_wide(text)) != text) invalid_path();
}

void validate_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameBytes) invalid_path();
  if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) invalid_path();
  if (name.back() == '.' || name.back() == ' ') invalid_path();
}

std::vector<std::string> split_relative_path(std::string_view path, bool allow_empty) {
  std::vector<std::string> names;
  if (path.empty()) {
    if (!allow_empty) invalid_path();
    return names;
  }
  if (path.size() > kMaxPathBytes || path.front() == '/' || path.find('\0') != std::string_view::npos) {
    invalid_path();
  }
  check_utf8(path);
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view name = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    validate_name(name);  // an empty piece (a//b, a/) fails here
    names.emplace_back(name);
    if (names.size() > kMaxPathNames) invalid_path();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return names;
}

platform::FileHandle open_relative(int parent_fd, const std::string& name, OpenKind kind, bool create,
                                   bool cross_mounts) {
  validate_name(name);
  check_utf8(name);
  if (has_foreign_character(name)) throw WorkspaceError("WORKSPACE_DENIED");
  const auto crossing = cross_mounts ? platform::MountCrossing::allowed : platform::MountCrossing::refused;
  if (create) return open_checked(parent_fd, name, O_RDWR | O_CREAT | O_EXCL, crossing, kind);
  platform::FileHandle reference = open_checked(parent_fd, name, O_PATH, crossing, kind);
  if (kind == OpenKind::directory) return reference;

  // The reference showed a plain file; the name is opened again for its data and must
  // still be that file. O_NONBLOCK keeps a FIFO swapped in meanwhile from blocking.
  platform::FileHandle file = open_checked(parent_fd, name, O_RDONLY | O_NONBLOCK, crossing, kind);
  const FileInfo seen = query_file_info(reference.fd());
  const FileInfo opened = query_file_info(file.fd());
  if (seen.dev != opened.dev || seen.ino != opened.ino) throw WorkspaceError("WORKSPACE_CONFLICT");
  return file;
}

platform::FileHandle walk_directories(int root_fd, const std::vector<std::string>& names, size_t count) {
  platform::FileHandle current(fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) throw WorkspaceError("WORKSPACE_IO_FAILED");
  for (size_t i = 0; i < count && i < names.size(); ++i) {
    current = open_relative(current.fd(), names[i], OpenKind::directory, false);
  }
  return current;
}

}  // namespace Yelt::Workspace
