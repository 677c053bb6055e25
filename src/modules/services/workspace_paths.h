#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/file_handle.h"

namespace Yelt::Workspace {

constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxPathBytes = 4096;
constexpr size_t kMaxPathNames = 128;

enum class OpenKind { file, directory };

// "WORKSPACE_INVALID_PATH" unless `text` is well-formed UTF-8 (no surrogates, no overlong
// forms): every name and path the service takes or hands out is.
void check_utf8(std::string_view text);

// The rules every name below a root obeys, so that a workspace stays portable: not empty,
// not "." or "..", at most 255 bytes, none of "/", "\", ":" or NUL, and no "." or space at
// the end. "WORKSPACE_INVALID_PATH" otherwise.
void validate_name(std::string_view name);

// The names of a "/"-separated path below a root: at most 4096 bytes and 128 names, no
// leading or trailing "/", each name valid. The empty path is the root itself when
// `allow_empty`. "WORKSPACE_INVALID_PATH" otherwise.
std::vector<std::string> split_relative_path(std::string_view path, bool allow_empty);

// Opens the entry `name` of the folder `parent_fd` as the given kind, never following a
// link and never onto another mount (unless `cross_mounts`, which only the walk to a root
// uses). A folder, or a file that is looked at but not read, is held as a reference
// (O_PATH); a file to read is reopened for reading once the reference shows a plain file,
// so no FIFO or device is ever opened for data; a created file is opened for reading and
// writing and never replaces anything. Codes: "WORKSPACE_NOT_FOUND" for a missing entry,
// "WORKSPACE_CONFLICT" for an existing one on create, "WORKSPACE_DENIED" for every other
// refusal (a link, another mount, another kind, a second hard link).
platform::FileHandle open_relative(int parent_fd, const std::string& name, OpenKind kind, bool create,
                                   bool cross_mounts = false);

// A new reference to the folder reached from `root_fd` through the first `count` names.
platform::FileHandle walk_directories(int root_fd, const std::vector<std::string>& names, size_t count);

}  // namespace Yelt::Workspace
