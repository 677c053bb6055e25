#pragma once

// Where the hardware collectors read the machine from. Every file they read is named
// relative to one root folder ("proc/cpuinfo", "sys/block", "run/udev/data/b8:0",
// "etc/os-release", "sys/firmware/dmi/tables/DMI"), and the few answers that are not
// files (file-system free space, interface addresses, uname, the clocks, a pause) are
// virtual calls, so a fixture tree and a small subclass can stand for a whole machine.
// A source that cannot be read gives nothing; nothing is ever cached.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sysinfo {

struct InterfaceAddress {
  std::string interface;  // kernel interface name
  bool ipv6 = false;
  std::string address;  // inet_ntop text, no zone
};

struct UnameInfo {
  std::string release;
  std::string machine;
};

class SysinfoSource {
 public:
  explicit SysinfoSource(std::string root = "/");
  virtual ~SysinfoSource() = default;

  const std::string& root() const { return root_; }

  // The whole file (up to 16 MiB), or nothing when it cannot be read.
  std::optional<std::string> read_file(const std::string& relative) const;
  // The file through clean_text; nothing when it cannot be read.
  std::optional<std::string> read_text(const std::string& relative) const;
  // The entry names of a folder, sorted; empty when it cannot be listed.
  std::vector<std::string> list_dir(const std::string& relative) const;
  bool exists(const std::string& relative) const;
  // The target text of a symbolic link; empty when it is none.
  std::string read_link(const std::string& relative) const;
  // One property ("E:KEY=value" line) of a device's record in udev's database
  // (run/udev/data/<device id>, e.g. "b259:0" or "n2"); nothing when absent.
  std::optional<std::string> udev_property(const std::string& device_id, const std::string& key) const;

  // Bytes free to an ordinary user on the file system mounted at `mount_point`.
  virtual std::optional<int64_t> free_bytes(const std::string& mount_point) const;
  // Every address of every interface, in the order the kernel lists them.
  virtual std::vector<InterfaceAddress> interface_addresses() const;
  virtual UnameInfo uname() const;
  // Milliseconds since 1970-01-01 UTC.
  virtual int64_t wall_clock_ms() const;
  // A monotonic clock in milliseconds.
  virtual int64_t steady_clock_ms() const;
  // Clock ticks per second of /proc/stat.
  virtual long clock_ticks() const;
  // Waits between two readings of a rate.
  virtual void pause_ms(int ms) const;

  // The source the hardware manager reads: the live machine unless replaced (tests).
  static std::shared_ptr<const SysinfoSource> current();
  static void set_current(std::shared_ptr<const SysinfoSource> source);

 private:
  std::string path_of(const std::string& relative) const;
  std::string root_;
};

}  // namespace sysinfo
