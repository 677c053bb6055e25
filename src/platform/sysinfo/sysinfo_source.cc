/*
 * Answers questions about the machine with plain system calls. File names are resolved below
 * root_, while free space, interface addresses, uname and the clocks ask the running kernel and
 * ignore the root. Failures come back as empty values or fallbacks, not as exceptions. The
 * process-wide source sits in one slot under a mutex, and readers take a shared_ptr copy, so a
 * replaced source lives on until its last user lets go.
 */
#include "platform/sysinfo/sysinfo_source.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/sysinfo/sysinfo_text.h"

namespace sysinfo {
namespace {

constexpr size_t kMaxFileBytes = 16u << 20;

std::mutex current_mutex;
// Callers hold current_mutex. The slot is allocated and not freed, so it stays usable while other
// statics are destroyed at exit.
std::shared_ptr<const SysinfoSource>& current_slot() {
  static auto* slot = new std::shared_ptr<const SysinfoSource>(std::make_shared<SysinfoSource>());
  return *slot;
}

int64_t clock_ms(clockid_t clock) {
  // Zeroed first, so a failing clock_gettime yields 0 instead of garbage.
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

SysinfoSource::SysinfoSource(std::string root) : root_(std::move(root)) {
  if (root_.empty()) root_ = "/";
  // The closing slash lets path_of join by plain concatenation: "/tmp/tree" becomes "/tmp/tree/".
  if (root_.back() != '/') root_ += '/';
}

std::string SysinfoSource::path_of(const std::string& relative) const {
  // Leading slashes are dropped so that "/proc/stat" and "proc/stat" name the same file below the
  // root.
  size_t skip = 0;
  while (skip < relative.size() && relative[skip] == '/') ++skip;
  return root_ + relative.substr(skip);
}

std::optional<std::string> SysinfoSource::read_file(const std::string& relative) const {
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  const int fd = ::open(path_of(relative).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // Kernel files report a size of 0, so read until the end.
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply repeated.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    // A file of exactly 16 MiB passes; one byte more gives nothing rather than a cut text.
    if (out.size() > kMaxFileBytes) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::string> SysinfoSource::read_text(const std::string& relative) const {
  auto raw = read_file(relative);
  if (!raw) return std::nullopt;
  return clean_text(*raw);
}

std::vector<std::string> SysinfoSource::list_dir(const std::string& relative) const {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path_of(relative).c_str());
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  // readdir promises no order, so sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

bool SysinfoSource::exists(const std::string& relative) const {
  // stat follows symbolic links, so a dangling link counts as not existing.
  struct stat st{};
  return ::stat(path_of(relative).c_str(), &st) == 0;
}

std::string SysinfoSource::read_link(const std::string& relative) const {
  char buffer[4096];
  const ssize_t n = ::readlink(path_of(relative).c_str(), buffer, sizeof buffer);
  // readlink does not report truncation, so a completely filled buffer is treated as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

std::optional<std::string> SysinfoSource::udev_property(const std::string& device_id, const std::string& key) const {
  const auto data = read_file("run/udev/data/" + device_id);
  if (!data) return std::nullopt;
  // With the "=" in the prefix, key ID_MODEL does not match a line for ID_MODEL_ENC.
  const std::string prefix = "E:" + key + "=";
  size_t start = 0;
  while (start < data->size()) {
    size_t end = data->find('\n', start);
    if (end == std::string::npos) end = data->size();
    if (data->compare(start, prefix.size(), prefix) == 0) {
      return clean_text(std::string_view(*data).substr(start + prefix.size(), end - start - prefix.size()));
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<int64_t> SysinfoSource::free_bytes(const std::string& mount_point) const {
  struct statvfs st{};
  if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
  // f_bavail leaves out the blocks reserved for root and is counted in f_frsize units: 1000 blocks
  // of 4096 bytes give 4096000.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

std::vector<InterfaceAddress> SysinfoSource::interface_addresses() const {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    // getifaddrs also lists interfaces without an address, with a null ifa_addr.
    if (!it->ifa_addr || !it->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = {};
    InterfaceAddress address;
    address.interface = it->ifa_name;
    if (it->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      address.ipv6 = true;
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    address.address = text;
    out.push_back(std::move(address));
  }
  ::freeifaddrs(list);
  return out;
}

UnameInfo SysinfoSource::uname() const {
  utsname names{};
  if (::uname(&names) != 0) return {};
  return {clean_text(names.release), clean_text(names.machine)};
}

int64_t SysinfoSource::wall_clock_ms() const { return clock_ms(CLOCK_REALTIME); }

int64_t SysinfoSource::steady_clock_ms() const { return clock_ms(CLOCK_MONOTONIC); }

long SysinfoSource::clock_ticks() const {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? ticks : 100;
}

void SysinfoSource::pause_ms(int ms) const { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::shared_ptr<const SysinfoSource> SysinfoSource::current() {
  std::lock_guard lock(current_mutex);
  return current_slot();
}

void SysinfoSource::set_current(std::shared_ptr<const SysinfoSource> source) {
  std::lock_guard lock(current_mutex);
  // A null source puts the live machine back, so current() does not return null after a reset.
  current_slot() = source ? std::move(source) : std::make_shared<SysinfoSource>();
}

}  // namespace sysinfo
