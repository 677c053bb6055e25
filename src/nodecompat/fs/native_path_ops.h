#pragma once

// The path half of the native file layer: directories, listings, copies of files and
// trees, links, real paths, renames, deletion, permission bits, times and lengths.
// Conventions as in native_file_ops.h: UTF-8 paths, errors as errno in a
// std::error_code (cleared on entry), nothing thrown.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace NodeCompat {

// One directory entry. The name is the entry's bytes as the system gives them (not
// necessarily UTF-8). isDirectory and isFile follow a link; isSymbolicLink does not.
struct NativeDirEntry {
  std::string name;
  bool isDirectory = false;
  bool isFile = false;
  bool isSymbolicLink = false;
};

// Creates the directory with `mode` (under the umask). Recursive: missing ancestors are
// created from the top down with the same mode, an existing directory is success, and
// `first_created` (when given and still empty) receives the highest directory created.
bool native_mkdir(const std::filesystem::path& path, bool recursive, uint32_t mode, std::error_code& error,
                  std::filesystem::path* first_created = nullptr);

// The entries sorted by their bytes, without "." and "..". A failure while reading stops
// the listing, reports the error and keeps what was gathered.
std::vector<std::string> list_directory_names(const std::filesystem::path& path, std::error_code& error);
std::vector<NativeDirEntry> list_directory_entries(const std::filesystem::path& path, std::error_code& error);

// Copies the bytes and the source's permission bits. `exclusive` fails with EEXIST when
// the destination exists; otherwise it is replaced, except that a copy onto the source
// itself (same device and inode) leaves the file as it is. With `clone_only` the copy is
// a reflink (the file system shares the source's blocks) or fails with the system's
// reason (ENOTSUP where it cannot), leaving an existing destination as it was and
// removing one the call created.
bool native_copy_file(const std::filesystem::path& source, const std::filesystem::path& destination, bool exclusive,
                      std::error_code& error, bool clone_only = false);

// Why a copy must not start: the destination is the source itself (same device and
// inode), or it lies inside the source folder, by name or through a link among its
// folders, where a tree copy would copy into itself until the names grow too long.
enum class CopyConflict { none, same, inside };
CopyConflict copy_conflict(const std::filesystem::path& source, const std::filesystem::path& destination);

// Copies a file, a link (as a link) or a directory (its subdirectories only when
// recursive). An existing destination file is replaced with `force` and kept otherwise.
// A conflicting copy is refused before anything is written: `conflict` says why and the
// error is EINVAL (none on every other outcome).
bool native_copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination, bool recursive,
                      bool force, std::error_code& error, CopyConflict& conflict);

bool native_link(const std::filesystem::path& existing, const std::filesystem::path& link, std::error_code& error);
// Type 0 (file) and 1 (dir) keep the target text as given; 2 is a junction.
bool native_symlink(const std::filesystem::path& target, const std::filesystem::path& link, int type,
                    std::error_code& error);
// A junction is a symbolic link to the absolute normal form of the target; a target that
// is not absolute is EINVAL.
bool create_junction(const std::filesystem::path& target, const std::filesystem::path& link, std::error_code& error);
std::optional<std::filesystem::path> native_readlink(const std::filesystem::path& path, std::error_code& error);
std::optional<std::filesystem::path> native_realpath(const std::filesystem::path& path, std::error_code& error);
std::optional<std::filesystem::path> native_realpath(const std::filesystem::path& path);
// Replaces an existing target.
bool native_rename(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error);
// Removes a file or a link itself; a directory is EISDIR.
bool native_unlink(const std::filesystem::path& path, std::error_code& error);
bool native_chmod(const std::filesystem::path& path, uint32_t mode, std::error_code& error);
// Times in seconds since 1970; links are followed.
bool native_utimes(const std::filesystem::path& path, double access_seconds, double modification_seconds,
                   std::error_code& error);
bool native_truncate(const std::filesystem::path& path, uint64_t length, std::error_code& error);

// Removes a file or a link (never followed); with `recursive` also a directory with
// everything below it. A directory without `recursive` is kept: an empty one is EISDIR, one
// with entries ENOTEMPTY. `force` makes a missing path (also one that went away part-way)
// a success.
bool native_rm(const std::filesystem::path& path, bool recursive, bool force, std::error_code& error);
// Creates a new directory named `prefix` plus six random characters (0700, only its
// owner may enter it) and returns that name; EEXIST after 128 names already taken.
std::optional<std::string> native_mkdtemp(const std::string& prefix, std::error_code& error);
}  // namespace NodeCompat
