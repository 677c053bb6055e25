/*
 * Answers queries about the system, the effective user and process priorities from constants,
 * /proc, C library calls and the environment. The functions share no mutable state, so related
 * figures such as total and free memory come from separate reads and may be from slightly
 * different moments. The two priority calls report failure through an error code, while the other
 * lookups fall back to a substitute value.
 */
#include "platform/os/os_info.h"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/folders/user_folders.h"
#include "platform/process/proc_file.h"
#include "platform/process/process_environment.h"

namespace NodeCompat {

namespace {

constexpr PriorityName kPriorities[] = {
    {"PRIORITY_LOW", 19},         {"PRIORITY_BELOW_NORMAL", 10}, {"PRIORITY_NORMAL", 0},
    {"PRIORITY_ABOVE_NORMAL", -7}, {"PRIORITY_HIGH", -14},       {"PRIORITY_HIGHEST", -20},
};

uint64_t meminfo_bytes(const char* key) {
  const auto text = platform::read_proc_file("/proc/meminfo");
  if (!text) return 0;
  // /proc/meminfo counts in units of 1024 bytes, so a field of 2048 becomes 2097152. A field
  // without a value counts as 0.
  return platform::proc_field(*text, key).value_or(0) * 1024u;
}

// The passwd entry of the effective user, read with a buffer that grows as asked.
bool effective_passwd(passwd* entry, std::vector<char>* storage) {
  // Only a hint, and sysconf may give -1; the buffer then starts at 4096 bytes.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  storage->resize(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), entry, storage->data(), storage->size(), &found);
    // ERANGE means the buffer was too small. Doubling stops once it has reached 1 MiB, and a
    // further ERANGE is then a failure, so the loop ends.
    if (rc == ERANGE && storage->size() < (1u << 20)) {
      storage->resize(storage->size() * 2);
      continue;
    }
    // A user without an entry also gives rc 0, and only the null result tells. On success the
    // strings of entry point into storage, which must stay alive and unresized while they are
    // read.
    return rc == 0 && found != nullptr;
  }
}

}  // namespace

std::string os_platform() { return "linux"; }
std::string os_arch() { return "x64"; }
std::string os_type() { return "Linux"; }
std::string os_endianness() { return "LE"; }
std::string os_eol() { return "\n"; }
std::string os_dev_null() { return "/dev/null"; }

std::string os_machine() {
  utsname names{};
  return ::uname(&names) == 0 ? names.machine : "x86_64";
}

std::string os_release() {
  utsname names{};
  return ::uname(&names) == 0 ? names.release : "";
}

std::string os_hostname() {
  // The last byte is never offered to gethostname and stays zero, so the name is terminated even
  // if it fills the rest.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

uint64_t os_uptime() {
  if (const auto text = platform::read_proc_file("/proc/uptime")) {
    double seconds = 0;
    if (std::sscanf(text->c_str(), "%lf", &seconds) == 1 && seconds >= 0) return static_cast<uint64_t>(seconds);
  }
  timespec now{};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
  return static_cast<uint64_t>(now.tv_sec);
}

uint64_t os_total_memory() { return meminfo_bytes("MemTotal"); }
// MemAvailable is the kernel's estimate of what programs can still get without swapping, so it
// includes reclaimable cache, unlike MemFree.
uint64_t os_free_memory() { return meminfo_bytes("MemAvailable"); }

std::vector<double> os_loadavg() {
  std::vector<double> out(3, 0.0);
  const auto text = platform::read_proc_file("/proc/loadavg");
  // Returns fresh zeros so that a partial parse does not leak the figures already stored in out.
  if (!text || std::sscanf(text->c_str(), "%lf %lf %lf", &out[0], &out[1], &out[2]) != 3) return {0.0, 0.0, 0.0};
  return out;
}

uint32_t available_parallelism() {
  // hardware_concurrency may return 0 when the count is unknown.
  const unsigned n = std::thread::hardware_concurrency();
  return n > 1 ? n : 1;
}

std::string os_homedir() { return platform::home_folder().string(); }

std::string os_tmpdir() {
  std::string dir = "/tmp";
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
    if (auto value = get_env(name); value && !value->empty()) {
      dir = std::move(*value);
      break;
    }
  }
  // Only one "/" goes, so "//" becomes "/" and "/a//" stays "/a/".
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

UserInfo collect_user_info() {
  UserInfo info;
  passwd entry{};
  std::vector<char> storage;
  if (!effective_passwd(&entry, &storage)) {
    info.uid = ::geteuid();
    info.gid = ::getegid();
    info.homedir = os_homedir();
    return info;
  }
  info.username = entry.pw_name ? entry.pw_name : "";
  info.uid = entry.pw_uid;
  info.gid = entry.pw_gid;
  info.shell = entry.pw_shell ? entry.pw_shell : "";
  info.homedir = entry.pw_dir ? entry.pw_dir : "";
  return info;
}

int32_t os_get_priority(int32_t pid, std::error_code& ec) {
  ec.clear();
  // -1 is a valid priority as well as the failure value. Clearing errno first lets the test below
  // tell them apart.
  errno = 0;
  const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  if (value == -1 && errno != 0) {
    ec.assign(errno, std::generic_category());
    return 0;
  }
  return value;
}

bool os_set_priority(int32_t pid, int32_t priority, std::error_code& ec) {
  ec.clear();
  // The kernel would quietly clamp an out-of-range value, so it is refused here.
  if (priority < -20 || priority > 19) {
    ec.assign(EINVAL, std::generic_category());
    return false;
  }
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), priority) != 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  return true;
}

std::span<const PriorityName> priority_table() { return kPriorities; }

}  // namespace NodeCompat
