#pragma once

#include <filesystem>
#include <string>

#include "platform/files/file_handle.h"

namespace platform {

// The folder of this user's lock files: $XDG_RUNTIME_DIR when it names an absolute path,
// else /tmp/plim-<uid>. Only computed here; try_instance_lock creates and checks it.
std::filesystem::path instance_lock_folder();

enum class LockOutcome { acquired, busy, failed };

// Takes an exclusive, non-waiting flock on `file_name` inside instance_lock_folder().
// The folder is created 0700 when missing and must be a real folder (no link) owned by
// this user that nobody else may enter; the file is opened without following a link and
// close-on-exec, so a child process never inherits the lock. `acquired` fills *out (the
// lock lasts while the handle lives); `busy` means another open file holds it; `failed`
// sets *error to "<call> failed: <errno>" or the reason the folder was refused.
LockOutcome try_instance_lock(const std::string& file_name, FileHandle* out, std::string* error);

}  // namespace platform
