#pragma once

#include <filesystem>
#include <string>

#include "platform/files/file_handle.h"

namespace platform {

// The folder of this user's lock files. It depends on nothing in the environment, so every
// copy the user starts finds the same one, and no other user can make it first: the
// user's runtime folder /run/user/<uid> when the system made one, else
// <home>/.local/state/plim below the home folder the user database names. Empty when
// neither exists (no home folder); only computed here.
std::filesystem::path instance_lock_folder();

enum class LockOutcome { acquired, busy, failed };

// Takes an exclusive, non-waiting flock on `file_name` inside instance_lock_folder().
LockOutcome try_instance_lock(const std::string& file_name, FileHandle* out, std::string* error);

// The same inside `folder`. Missing folders on its path are created 0700; the folder must
// be a real folder (no link) owned by this user that nobody else may enter; the file is
// opened without following a link and close-on-exec, so a child process never inherits
// the lock. `acquired` fills *out (the lock lasts while the handle lives); `busy` means
// another open file holds it; `failed` sets *error to "<call> failed: <errno>" or the
// reason the folder was refused.
LockOutcome try_instance_lock_in(const std::filesystem::path& folder, const std::string& file_name, FileHandle* out,
                                 std::string* error);

}  // namespace platform
