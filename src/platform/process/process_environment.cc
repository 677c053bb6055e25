/*
 * Reads and changes the process environment under one shared mutex, handing out UTF-8 copies. The
 * calls for a single variable check the form of a name first, which leads to a plain refusal, and
 * its encoding second, which throws. Both checks come before the lock is taken. Values read are
 * repaired instead of refused.
 */
#include "platform/process/process_environment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/utf.h"

extern char** environ;

namespace NodeCompat {

namespace {

// Malformed UTF-8 does not survive the round trip: each bad sequence becomes U+FFFD.
std::string lenient_utf8(std::string_view bytes) { return wide_to_utf8(utf8_to_wide(bytes)); }

// Valid text comes back from the round trip unchanged, so any difference means a bad sequence was
// replaced.
bool is_utf8(std::string_view bytes) { return bytes.empty() || lenient_utf8(bytes) == bytes; }

void require_utf8(std::string_view text) {
  if (!is_utf8(text)) throw std::runtime_error("Invalid UTF-8 path or environment value");
}

bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::mutex& environment_mutex() {
  static std::mutex mutex;
  return mutex;
}

EnvironmentMap read_environment() {
  EnvironmentMap map;
  std::lock_guard lock(environment_mutex());
  if (!environ) return map;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    // Split at the first "=", so "A=b=c" gives the name "A" and the value "b=c".
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = text.substr(0, eq);
    if (!is_utf8(name)) continue;
    // When a name occurs twice, the later entry wins.
    map.insert_or_assign(std::string(name), lenient_utf8(text.substr(eq + 1)));
  }
  return map;
}

std::optional<std::string> get_env(std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  require_utf8(name);
  const std::string key(name);
  std::lock_guard lock(environment_mutex());
  const char* value = ::getenv(key.c_str());
  if (!value) return std::nullopt;
  // Copied while the lock is still held, because a later setenv may invalidate the pointer from
  // getenv.
  return lenient_utf8(value);
}

bool set_env(std::string_view name, std::string_view value, std::error_code& ec) {
  ec.clear();
  // A C string ends at its first NUL, so such a value would be stored cut short.
  if (!valid_name(name) || value.find('\0') != std::string_view::npos) {
    ec.assign(EINVAL, std::generic_category());
    return false;
  }
  require_utf8(name);
  require_utf8(value);
  const std::string key(name), text(value);
  std::lock_guard lock(environment_mutex());
  // The 1 replaces an existing value; setenv copies both strings, so the locals may go.
  if (::setenv(key.c_str(), text.c_str(), 1) != 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  return true;
}

bool unset_env(std::string_view name, std::error_code& ec) {
  ec.clear();
  if (!valid_name(name)) {
    ec.assign(EINVAL, std::generic_category());
    return false;
  }
  require_utf8(name);
  const std::string key(name);
  std::lock_guard lock(environment_mutex());
  if (::unsetenv(key.c_str()) != 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  return true;
}

}  // namespace NodeCompat
