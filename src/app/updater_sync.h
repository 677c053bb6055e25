#pragma once

#include <filesystem>
#include <functional>
#include <system_error>

// After an update ("--after-update" among the arguments), copies current/updater.exe of
// the application root over the root's own updater.exe unless the two are already equal.
// The application root is the working directory, or its parent when the working
// directory is named "current". Every outcome is one "[updater-sync]" log line; nothing
// here ever stops start-up.
void updater_sync(int argc, const char* const* argv);

// The file operations of a replacement; tests put failing ones in.
struct ReplaceFileOps {
  // Copies the bytes and permission bits of a file into an open, new file.
  std::function<bool(const std::filesystem::path&, int, std::error_code&)> copy_file;
  std::function<void(const std::filesystem::path&, const std::filesystem::path&, std::error_code&)> rename;
  static ReplaceFileOps system();
};

// Publishes a copy of `source` as `target`: copies into a file created new beside the
// target under an unforeseeable name ("<target>.<random>.tmp"; never an existing file or
// link), then renames it over the target. When that rename fails, the target is moved
// aside to "<target>.old" and the rename is tried again; if that also fails the target is
// moved back. Whatever fails, the temporary copy is removed and the target keeps its old
// content. Temporary copies an earlier, killed run left are removed first. The source must
// be a regular file (links followed); it is copied to the size it had when opened, and a
// source that changes size meanwhile fails the copy. On failure `error` holds the failing
// step's code.
bool replace_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target,
                             std::error_code& error, const ReplaceFileOps& ops = ReplaceFileOps::system());

// True when both are regular files (links followed) that can be read and hold the same
// bytes; neither is read past the size it had when opened.
bool files_equal(const std::filesystem::path& a, const std::filesystem::path& b);
