#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// The running process's own state as the process object shows it (working directory,
// title, identity, file-creation mask) and the signalling of processes. Failures are
// errno values in the generic category.
namespace NodeCompat {

// The working directory, read once and then served from a cache that only change_dir
// refreshes. Throws std::filesystem::filesystem_error when it cannot be read.
std::string current_dir();

// A directory holding NUL is refused with EINVAL (the system call would cut it short).
// On success the cache holds the directory as the kernel resolved it.
bool change_dir(std::string_view directory, std::error_code& ec);

// A Linux process has no console title: the title lives in a cache, which starts as the
// executable path; set_title always succeeds.
std::string get_title();
bool set_title(std::string_view title, std::error_code& ec);

// The running executable's path; empty when it cannot be read.
std::string exec_path();

uint32_t parent_pid();

// With a mask (0 to 0o777; anything else is EINVAL and changes nothing): sets it and
// answers the previous mask. Without one: answers the current mask, unchanged.
uint32_t set_umask(std::optional<int32_t> mask, std::error_code& ec);

// Sends the named signal (see signal_number) to pid. A pid of 0 or below, or a name
// signal_number does not know, is EINVAL before any system call; a failed kill gives
// its errno (ESRCH, EPERM).
bool kill_by_signal_name(int pid, std::string_view name, std::error_code& ec);

// The first argc entries of argv that are not null, as their bytes.
std::vector<std::string> argv_to_strings(int argc, const char* const* argv);

}  // namespace NodeCompat
