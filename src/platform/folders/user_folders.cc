/*
 * Resolves per-user base folders by falling through sources: an XDG variable, then HOME, then the
 * password database, with an empty path passed up when none of them gives a home.
 */
#include "platform/folders/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/process/process_environment.h"

namespace platform {

namespace {

// The effective user's entry, read with a buffer that grows as asked.
std::filesystem::path passwd_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> storage(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &entry, storage.data(), storage.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles, 4096 to 8192 and so on, and the size
    // check ends the retries once it reaches 1 MiB.
    if (rc == ERANGE && storage.size() < (1u << 20)) {
      storage.resize(storage.size() * 2);
      continue;
    }
    return rc == 0 && found && entry.pw_dir ? entry.pw_dir : "";
  }
}

}  // namespace

std::filesystem::path home_folder() {
  const auto home = NodeCompat::get_env("HOME");
  return home && !home->empty() ? std::filesystem::path(*home) : passwd_home();
}

std::filesystem::path user_folder(UserFolder kind) {
  struct Rule {
    const char* variable;
    const char* under_home;
  };
  static constexpr Rule kRules[] = {
      {"XDG_CONFIG_HOME", ".config"}, {"XDG_DATA_HOME", ".local/share"}, {"XDG_STATE_HOME", ".local/state"}};
  // The enum value is the row index, so kRules must keep the order config, data, state.
  const Rule& rule = kRules[static_cast<int>(kind)];
  const auto value = NodeCompat::get_env(rule.variable);
  if (value && value->starts_with('/')) return *value;
  const std::filesystem::path home = home_folder();
  return home.empty() ? home : home / rule.under_home;
}

}  // namespace platform
