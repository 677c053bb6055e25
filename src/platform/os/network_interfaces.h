#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace NodeCompat {

struct NetworkInterfaceAddress {
  std::string address;  // inet_ntop text, no zone
  std::string netmask;
  std::string family;   // "IPv4" or "IPv6"
  std::string mac;      // "xx:xx:xx:xx:xx:xx"
  bool internal = false;  // a loopback interface
  std::string cidr;     // address "/" prefix length
};

struct NetworkInterfaceInfo {
  std::string name;
  std::vector<NetworkInterfaceAddress> addresses;
};

// The interfaces that are up and running and have an IPv4 or IPv6 address, in the order
// the kernel lists them, each with its addresses in that order. An interface without a
// hardware address (loopback, tunnels) has the mac "00:00:00:00:00:00".
std::vector<NetworkInterfaceInfo> collect_network_interfaces();

// The IPv6 mask of a prefix length as inet_ntop text (64: "ffff:ffff:ffff:ffff::").
std::string ipv6_netmask_from_prefix(uint32_t prefix);

// Lower-case hex bytes joined by ":"; empty for no bytes.
std::string format_mac_address(const uint8_t* bytes, uint32_t length);

}  // namespace NodeCompat
