#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files/file_handle.h"

// Holds the single-instance lock while it lives; empty until the lock is taken.
struct SingleInstanceLock {
  platform::FileHandle handle;

  bool held() const { return handle.valid(); }
  void release() { handle = platform::FileHandle(); }
};

// FNV-1a over the identity's bytes with the start value 0x14650fb0739d0383.
uint64_t single_instance_hash(std::string_view identity);

// "Plim." and the hash as 16 lower-case hexadecimal digits, e.g. "Plim.9fb7993836076879"
// for com.plim.app. The lock file is this name with ".lock" appended, in the user's lock
// folder, so copies run by other users never see each other.
std::string single_instance_name(std::string_view identity);

// Takes the lock for `identity` into `box`. On failure returns false and sets *message
// (when given): "single-instance identity is empty", "another instance owns identity
// <identity>", or the system call that failed. The running copy is never contacted.
// `data_root` is accepted for the caller's convenience and not used. The lock file lies in
// `lock_folder`, or in the user's lock folder when it is empty (always, in the program: only
// tests name another, so that they never share a lock with a copy the user runs).
bool acquire_single_instance(SingleInstanceLock* box, const std::string& identity,
                             const std::filesystem::path& data_root, std::string* message,
                             const std::filesystem::path& lock_folder = {});
