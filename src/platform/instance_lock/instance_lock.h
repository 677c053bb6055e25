#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/file_handle.h"

namespace platform {

// The folder of this user's lock files. It depends on nothing in the environment, so every
// copy the user starts finds the same one, and no other user can make it first: the
// user's runtime folder /run/user/<uid> when the system made one, else
// <home>/.local/state/plim below the home folder the user database names. Empty when
// neither exists (no home folder); only computed here.
std::filesystem::path instance_lock_folder();

enum class LockOutcome { acquired, busy, failed };

// Where the lock goes when instance_lock_folder() cannot hold it (it is empty, or cannot be
// made or used: a home folder that is missing or read-only): /tmp/plim-<uid>, made 0700 by
// this user. /tmp keeps others from removing it, and try_instance_lock_in refuses it
// unless it is this user's own private folder, so a folder someone else made there first
// stops the start instead of sharing the lock.
std::filesystem::path fallback_lock_folder();

// Takes an exclusive, non-waiting flock on `file_name` inside instance_lock_folder(), or,
// when that folder cannot hold it, inside fallback_lock_folder(). Every copy of one user
// whose folders are in the same state meets the same lock file.
LockOutcome try_instance_lock(const std::string& file_name, FileHandle* out, std::string* error);

// The first of `folders` that can hold the lock decides (acquired or busy); `failed` when
// none can, with each folder's reason in *error, in order.
LockOutcome try_instance_lock_in_first(const std::vector<std::filesystem::path>& folders, const std::string& file_name,
                                       FileHandle* out, std::string* error);

// The same inside `folder`. Missing folders on its path are created 0700; the folder must
// be a real folder (no link) owned by this user that nobody else may enter; the file is
// opened without following a link and close-on-exec, so a child process never inherits
// the lock. `acquired` fills *out (the lock lasts while the handle lives); `busy` means
// another open file holds it; `failed` sets *error to "<call> failed: <errno>" or the
// reason the folder was refused.
LockOutcome try_instance_lock_in(const std::filesystem::path& folder, const std::string& file_name, FileHandle* out,
                                 std::string* error);

}  // namespace platform
