/*
 * Builds one record per physical disk under sys/block: identity, size, media and bus, and in the
 * full form also its mount points and free space. Mounts are matched to disks by "major:minor"
 * device number, not by name: the mount table is read once up front, and each disk then gathers
 * its own number and those of its partitions. The basic form runs the same loop without the mount
 * table, so volumes and free space keep their defaults.
 */
#include "modules/hardware/disk_collector.h"

#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "platform/sysinfo/sysinfo_text.h"

namespace hwinfo {
namespace {

using sysinfo::SysinfoSource;

// Block devices that are not physical disks: loop files, RAM disks, device-mapper and
// software RAID volumes, optical drives.
bool skipped_block_device(const std::string& name) {
  for (const char* prefix : {"loop", "ram", "zram", "dm-", "md", "sr"}) {
    if (name.compare(0, std::char_traits<char>::length(prefix), prefix) == 0) return true;
  }
  return false;
}

// mountinfo writes space, tab, newline and backslash as octal escapes.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // The bound requires three more characters after the backslash; a shorter tail is copied as it
    // stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto octal = field.substr(i + 1, 3);
      // A first digit up to 3 keeps the value within one byte: \377 is 255, while \400 is left as
      // text.
      if (octal.find_first_not_of("01234567") == std::string_view::npos && octal[0] <= '3') {
        // \040 becomes 0 * 64 + 4 * 8 + 0 = 32, a space. Decoded characters are not looked at
        // again, so an escaped backslash cannot start a new escape.
        out += static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

struct Mount {
  std::string device;  // "major:minor"
  std::string mount_point;
};

std::vector<Mount> read_mounts(const SysinfoSource& source) {
  std::vector<Mount> mounts;
  const auto text = source.read_file("proc/self/mountinfo");
  if (!text) return mounts;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string_view line = std::string_view(*text).substr(start, end - start);
    start = end + 1;
    // mount id, parent id, major:minor, root, mount point, ...
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (pos < line.size() && fields.size() < 5) {
      const size_t space = line.find(' ', pos);
      fields.push_back(line.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos));
      if (space == std::string_view::npos) break;
      pos = space + 1;
    }
    if (fields.size() < 5) continue;
    // Unescaping comes after the split; done earlier, a space inside a mount point would break the
    // field in two.
    mounts.push_back({std::string(fields[2]), sysinfo::clean_text(unescape_mount_field(fields[4]))});
  }
  return mounts;
}

std::string read_attribute(const SysinfoSource& source, const std::string& dir, const char* name) {
  return source.read_text(dir + "/device/" + name).value_or("");
}

std::vector<SysinfoDiskRecord> collect(const SysinfoSource& source, bool full) {
  std::vector<SysinfoDiskRecord> records;
  const std::vector<Mount> mounts = full ? read_mounts(source) : std::vector<Mount>{};
  for (const std::string& name : source.list_dir("sys/block")) {
    if (skipped_block_device(name)) continue;
    const std::string dir = "sys/block/" + name;
    SysinfoDiskRecord record;
    // Counts kept disks only, so skipped devices leave no gaps in the numbering.
    record.index = static_cast<int32_t>(records.size());
    record.vendor = read_attribute(source, dir, "vendor");
    record.model = read_attribute(source, dir, "model");
    record.serial_number = read_attribute(source, dir, "serial");
    const std::string device = source.read_text(dir + "/dev").value_or("");
    if (record.serial_number.empty() && !device.empty()) {
      // The udev key of a block device is "b" plus its number, as in "b8:0". It is asked only when
      // sysfs gave no serial.
      record.serial_number = source.udev_property("b" + device, "ID_SERIAL_SHORT").value_or("");
    }
    const int64_t sectors = sysinfo::sysinfo_read_int64(source.read_text(dir + "/size"));
    // The kernel counts this size in 512-byte sectors whatever the drive's own block size:
    // 1953525168 sectors are 1000204886016 bytes.
    if (sectors >= 0) record.size_bytes = sectors * 512;
    if (const auto rotational = source.read_text(dir + "/queue/rotational")) {
      if (*rotational == "1") record.media_type = 3;
      if (*rotational == "0") record.media_type = 4;
    }
    record.bus_type = bus_type_of_device_path(source.read_link(dir));
    if (full) {
      // The disk's own device number and those of its partitions.
      std::set<std::string> devices;
      if (!device.empty()) devices.insert(device);
      for (const std::string& entry : source.list_dir(dir)) {
        // Only a partition's directory has a "partition" file; others beside it, such as "queue",
        // are passed over.
        if (!source.exists(dir + "/" + entry + "/partition")) continue;
        if (auto part = source.read_text(dir + "/" + entry + "/dev"); part && !part->empty()) devices.insert(*part);
      }
      // A file system mounted twice (a bind mount) is counted once.
      std::set<std::string> counted;
      for (const Mount& mount : mounts) {
        if (!devices.count(mount.device)) continue;
        // Every mount point is listed, bind mounts included; only the free space below is limited
        // to once per device.
        record.volumes.push_back(mount.mount_point);
        if (!counted.insert(mount.device).second) continue;
        if (const auto free = source.free_bytes(mount.mount_point)) {
          // A negative figure means nothing has been added yet, so the sum starts from 0 and not
          // from that marker.
          record.free_bytes = (record.free_bytes < 0 ? 0 : record.free_bytes) + *free;
        } else {
          counted.erase(mount.device);  // another mount point of it may answer
        }
      }
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

// Takes the first match, so the order matters: the path of a SATA or USB disk usually holds
// "/host" as well as "/ata" or "/usb", and testing "/host" earlier would hide the more specific
// bus. A path with none of them, an empty one included, gives -1.
int32_t bus_type_of_device_path(const std::string& path) {
  const auto has = [&](const char* part) { return path.find(part) != std::string::npos; };
  if (has("/nvme")) return 17;
  if (has("/usb")) return 7;
  if (has("/ata")) return 11;
  if (has("/host")) return 1;
  return -1;
}

std::vector<SysinfoDiskRecord> collect_disks(const SysinfoSource& source) { return collect(source, true); }

std::vector<SysinfoDiskRecord> collect_disks_basic(const SysinfoSource& source) { return collect(source, false); }

}  // namespace hwinfo
