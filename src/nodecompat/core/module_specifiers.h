#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Text tests on module specifiers shared by CommonJS require and the ES module loaders.
namespace NodeCompat {

// The 34 builtin names, in their fixed order.
std::span<const std::string_view> builtin_module_names();
// One of the 34 builtin names (compared case-sensitively, without "node:").
bool is_builtin_module_name(std::string_view name);
// The text without a leading "node:".
std::string strip_node_prefix(std::string_view text);
// Starts with "./" or "../".
bool is_relative_specifier(std::string_view text);
// Starts with "/" or "\", or a letter followed by ":".
bool is_absolute_specifier(std::string_view text);
bool is_file_url_specifier(std::string_view text);
bool is_builtin_specifier(std::string_view text);
// The path of a "file://" text: no percent-decoding, no host handling; a "/" before a
// drive letter goes.
std::optional<std::filesystem::path> file_url_specifier_to_path(std::string_view text);

}  // namespace NodeCompat
