#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

// The process environment as scripts see it. glibc's getenv and setenv are not safe
// against each other on different threads, and every script context and worker may use
// the environment at once, so every read and write here holds environment_mutex(); other
// code of this program that reads or copies the environment (child launches) takes it too.
namespace NodeCompat {

using EnvironmentMap = std::unordered_map<std::string, std::string>;

std::mutex& environment_mutex();

// Every entry of the environment. Bytes that are not UTF-8 in a value become U+FFFD; an
// entry whose name is not UTF-8 is left out (no script could name it), so one bad entry
// never hides the others. Entries without "=" or with an empty name are left out.
EnvironmentMap read_environment();

// The value of `name`; nullopt for a missing variable and for an invalid name (empty,
// or holding "=" or NUL). Throws std::runtime_error "Invalid UTF-8 path or environment
// value" for a name that is not UTF-8.
std::optional<std::string> get_env(std::string_view name);

// Refuses an invalid name or a value holding NUL with EINVAL (generic category); throws
// the conversion error above for text that is not UTF-8. An empty value is stored.
bool set_env(std::string_view name, std::string_view value, std::error_code& ec);

// Removing a variable that does not exist succeeds.
bool unset_env(std::string_view name, std::error_code& ec);

}  // namespace NodeCompat
