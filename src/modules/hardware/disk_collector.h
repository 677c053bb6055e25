#pragma once

// The physical disks of /sys/block, with (full form) the mount points of each disk and its
// partitions and their free space.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sysinfo/sysinfo_source.h"

namespace hwinfo {

struct SysinfoDiskRecord {
  std::string vendor;
  std::string model;
  std::string serial_number;
  int64_t size_bytes = -1;
  int64_t free_bytes = -1;
  std::vector<std::string> volumes;
  int32_t index = 0;
  int32_t media_type = -1;  // 3 rotational, 4 solid state
  int32_t bus_type = -1;    // 1 SCSI, 7 USB, 11 SATA, 17 NVMe
};

// The bus code of a block device's sysfs path (the target of /sys/block/<name>).
int32_t bus_type_of_device_path(const std::string& path);

// Full form: volumes are the mount points of the disk's device numbers, in mount order;
// free bytes are summed once per mounted device number.
std::vector<SysinfoDiskRecord> collect_disks(const sysinfo::SysinfoSource& source);
// Basic form: no volumes, free bytes -1.
std::vector<SysinfoDiskRecord> collect_disks_basic(const sysinfo::SysinfoSource& source);

}  // namespace hwinfo
