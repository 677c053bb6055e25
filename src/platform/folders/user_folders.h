#pragma once

#include <filesystem>

namespace platform {

// The account's home: HOME when it is set and not empty, else the home the password
// database gives the effective user, else empty. A program started without HOME (by a
// service manager, `env -i`, a cron job) still keeps its state where the toolkit, the
// instance lock and os.homedir() look for it, never at the file-system root.
std::filesystem::path home_folder();

enum class UserFolder { config, data, state };

// A per-user base folder: XDG_CONFIG_HOME, XDG_DATA_HOME or XDG_STATE_HOME when it holds
// an absolute path (a relative one is ignored, as the base-directory rule says), else
// .config, .local/share or .local/state under home_folder(); empty when there is no home.
// Every per-user folder of the program is found through here.
std::filesystem::path user_folder(UserFolder kind);

}  // namespace platform
