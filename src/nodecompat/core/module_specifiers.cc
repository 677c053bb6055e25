/*
 * Classifies the text of a module specifier (builtin name, relative, absolute or file URL) and
 * does the two rewrites that go with this. Each function looks only at the characters it is given
 * and never touches the file system.
 */
#include "nodecompat/core/module_specifiers.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace NodeCompat {

namespace {

// The size is fixed by hand: a new name needs a larger count, while a count that is too large adds
// an empty entry that the empty name would match.
constexpr std::array<std::string_view, 34> kBuiltinNames = {
    "assert",         "assert/strict", "buffer",           "child_process",   "console",    "crypto",
    "dns",            "dns/promises",  "events",           "fs",              "fs/promises", "http",
    "https",          "module",        "net",              "os",              "path",       "path/posix",
    "path/win32",     "process",       "stream",           "stream/consumers", "stream/promises",
    "stream/web",     "string_decoder", "system_http",     "timers",          "timers/promises",
    "url",            "util",          "util/types",       "vfs",             "worker_threads", "zlib"};

// The cast is needed because isalpha is undefined for negative char values.
bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::span<const std::string_view> builtin_module_names() { return kBuiltinNames; }

bool is_builtin_module_name(std::string_view name) {
  return std::find(kBuiltinNames.begin(), kBuiltinNames.end(), name) != kBuiltinNames.end();
}

std::string strip_node_prefix(std::string_view text) {
  // Only one prefix goes, so "node:node:fs" gives "node:fs".
  if (text.starts_with("node:")) text.remove_prefix(5);
  return std::string(text);
}

bool is_relative_specifier(std::string_view text) { return text.starts_with("./") || text.starts_with("../"); }

bool is_absolute_specifier(std::string_view text) {
  if (text.empty()) return false;
  if (text[0] == '/' || text[0] == '\\') return true;
  // The size test comes first, so text[1] is not read from a one-letter text.
  return text.size() >= 2 && is_letter(text[0]) && text[1] == ':';
}

bool is_file_url_specifier(std::string_view text) { return text.starts_with("file://"); }

// The prefix is not removed here: "fs" matches, "node:fs" does not.
bool is_builtin_specifier(std::string_view text) { return is_builtin_module_name(text); }

std::optional<std::filesystem::path> file_url_specifier_to_path(std::string_view text) {
  if (!is_file_url_specifier(text)) return std::nullopt;
  std::string_view rest = text.substr(7);
  if (rest.size() > 2 && rest[0] == '/' && is_letter(rest[1]) && rest[2] == ':') rest.remove_prefix(1);
  return std::filesystem::path(std::string(rest));
}

}  // namespace NodeCompat
