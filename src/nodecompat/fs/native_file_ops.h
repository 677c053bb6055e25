#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace NodeCompat {

// The whole file's bytes; never part of a file. On failure `error` holds the errno
// (EISDIR for a directory, EIO when the system gave none).
std::optional<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path, std::error_code& error);
// The same with the error dropped.
std::optional<std::vector<uint8_t>> try_read_file_bytes(const std::filesystem::path& path);

// The file's bytes decoded with the named Buffer encoding, with a byte-order mark kept
// and ill-formed UTF-8 replaced. An unknown encoding name gives nothing and no error.
std::optional<std::string> read_file_text(const std::filesystem::path& path, std::string_view encoding);
std::optional<std::string> read_file_text(const std::filesystem::path& path, std::string_view encoding,
                                          std::error_code& error);

// True when the path exists with links followed; any failure (a dangling link, no
// access) is false.
bool path_exists(const std::filesystem::path& path);

// The lexical normal form: runs of "/" collapsed, "." dropped, "x/.." folded, ".." at the
// root dropped; an emptied path becomes ".". The empty path stays empty.
std::filesystem::path lexically_normal_path(const std::filesystem::path& path);

// The resolved absolute form: the real path when the whole path exists; otherwise the
// longest existing prefix of the normal form resolved and the rest appended unchanged;
// the normal form when resolving fails. Never fails.
std::filesystem::path absolute_path(const std::filesystem::path& path);

}  // namespace NodeCompat
