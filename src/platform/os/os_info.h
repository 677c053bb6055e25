#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

// Facts about the machine and the current user, read afresh on every call. Failures are
// quiet and give neutral values (empty texts, zeros) unless an error code is taken.
namespace NodeCompat {

std::string os_platform();    // "linux"
std::string os_arch();        // "x64"
std::string os_type();        // "Linux"
std::string os_machine();     // uname's machine, "x86_64" here
std::string os_endianness();  // "LE"
std::string os_eol();         // "\n"
std::string os_dev_null();    // "/dev/null"

std::string os_release();   // uname's release; empty when uname fails
std::string os_hostname();  // the whole host name; empty when it cannot be read

uint64_t os_uptime();        // whole seconds since the system started
uint64_t os_total_memory();  // MemTotal of /proc/meminfo, in bytes
uint64_t os_free_memory();   // MemAvailable of /proc/meminfo, in bytes
std::vector<double> os_loadavg();  // the 1, 5 and 15 minute figures; zeros when unreadable

// Logical processors, at least 1.
uint32_t available_parallelism();

// HOME when set and not empty, else the user's passwd home, else empty.
std::string os_homedir();

// The first of TMPDIR, TMP and TEMP that is set and not empty, else "/tmp"; one trailing
// "/" is removed unless the text is "/" alone.
std::string os_tmpdir();

struct UserInfo {
  std::string username;
  int64_t uid = -1;
  int64_t gid = -1;
  std::string shell;  // empty: none
  std::string homedir;
};

// The passwd entry of the effective user. Without one: an empty name and shell, the
// effective ids and os_homedir().
UserInfo collect_user_info();

// Scheduling priorities as the kernel keeps them, -20 (highest) to 19 (lowest). A pid
// of 0 names the caller, as the kernel reads it. A priority outside that range is EINVAL
// before any system call; a failed call gives its errno (ESRCH, EACCES).
int32_t os_get_priority(int32_t pid, std::error_code& ec);
bool os_set_priority(int32_t pid, int32_t priority, std::error_code& ec);

struct PriorityName {
  const char* name;
  int value;
};

// PRIORITY_LOW 19 ... PRIORITY_HIGHEST -20, in that order.
std::span<const PriorityName> priority_table();

}  // namespace NodeCompat
