#pragma once

// The small collectors: mainboard and computer-system texts (/sys/class/dmi/id), the
// operating system (/etc/os-release, uname), network adapters (/sys/class/net with the
// interface addresses) and batteries (/sys/class/power_supply).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sysinfo/sysinfo_source.h"

namespace hwinfo {

struct SysinfoMainboardRecord {
  std::string manufacturer;
  std::string product;
  std::string version;
  std::string serial_number;
};

struct SysinfoOsRecord {
  std::string caption;
  std::string build_number;
  std::string version;
  bool is32bit = false;
  bool is64bit = false;
  bool isBigEndian = false;
  bool isLittleEndian = true;
};

struct SysinfoNetworkRecord {
  std::string interface_index;
  std::string description;
  std::string mac_address;
  std::string ipv4_address;
  std::string ipv6_address;
  int64_t speed = 0;                // bits per second
  int32_t adapter_type_id = -1;     // 0 Ethernet, 9 wireless
};

struct SysinfoBatteryRecord {
  int32_t index = 0;
  std::string name;
  std::string device_id;
  uint32_t full_charge_capacity = 0;

  // The current charge (which no source supplies, so 0) over the full charge capacity;
  // a capacity of 0 becomes 1 first.
  double charge_fraction();
  std::string battery_name() const { return name; }
};

SysinfoMainboardRecord read_mainboard(const sysinfo::SysinfoSource& source);
// One of the computer-system texts of /sys/class/dmi/id ("product_name", "sys_vendor",
// "product_family"); empty when unreadable.
std::string read_computer_system(const sysinfo::SysinfoSource& source, const std::string& attribute);

SysinfoOsRecord read_os(const sysinfo::SysinfoSource& source);

// Applies one address of an adapter by the pick rule: an address with a colon sets the
// IPv6 text (to itself when link-local, else to empty text); any other sets the IPv4 text.
void pick_address(SysinfoNetworkRecord& record, const std::string& address);

// In interface-index order, without the loopback interface. A malformed link speed throws.
std::vector<SysinfoNetworkRecord> collect_network_adapters(const sysinfo::SysinfoSource& source);

std::vector<SysinfoBatteryRecord> collect_batteries(const sysinfo::SysinfoSource& source);

}  // namespace hwinfo
