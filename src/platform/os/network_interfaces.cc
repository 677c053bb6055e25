/*
 * Lists IPv4 and IPv6 addresses grouped by interface, from one getifaddrs list. That list has a
 * separate entry for each address, and hardware addresses come in AF_PACKET entries of their own.
 * A first pass therefore collects the MACs by interface name, and a second builds the address
 * records and looks the MACs up. Entries are read in place, so what is kept is copied out before
 * the list is freed.
 */
#include "platform/os/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cstdio>
#include <map>

namespace NodeCompat {

namespace {

constexpr const char* kNoMac = "00:00:00:00:00:00";

uint32_t prefix_length(const uint8_t* mask, size_t size) {
  uint32_t bits = 0;
  for (size_t i = 0; i < size; ++i) bits += static_cast<uint32_t>(std::popcount(mask[i]));
  return bits;
}

// The buffer is sized for IPv6 text, the longer of the two families. Empty means the conversion
// failed, and the collector then skips the address.
std::string ntop(int family, const void* address) {
  char text[INET6_ADDRSTRLEN] = {};
  return ::inet_ntop(family, address, text, sizeof text) ? text : "";
}

}  // namespace

std::string ipv6_netmask_from_prefix(uint32_t prefix) {
  in6_addr mask{};
  for (uint32_t i = 0; i < 16; ++i) {
    // Full bytes come first, then at most one partial byte. For prefix 20, bytes 0 and 1 are 0xff,
    // and byte 2 has 4 bits left: 0xff << 4, cut to a byte, is 0xf0.
    if (prefix >= (i + 1) * 8) mask.s6_addr[i] = 0xff;
    else if (prefix > i * 8) mask.s6_addr[i] = static_cast<uint8_t>((0xff << (8 - (prefix - i * 8))) & 0xff);
  }
  return ntop(AF_INET6, &mask);
}

std::string format_mac_address(const uint8_t* bytes, uint32_t length) {
  std::string out;
  if (!bytes) return out;
  for (uint32_t i = 0; i < length; ++i) {
    char part[4];
    std::snprintf(part, sizeof part, i ? ":%02x" : "%02x", bytes[i]);
    out += part;
  }
  return out;
}

std::vector<NetworkInterfaceInfo> collect_network_interfaces() {
  std::vector<NetworkInterfaceInfo> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;

  std::map<std::string, std::string> macs;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || !entry->ifa_name) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    // Bounds the read to the sll_addr array. An interface that fails this test gets no map entry
    // and ends up with kNoMac.
    if (link->sll_halen > 0 && link->sll_halen <= sizeof link->sll_addr) {
      macs[entry->ifa_name] = format_mac_address(link->sll_addr, link->sll_halen);
    }
  }

  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !entry->ifa_name || !*entry->ifa_name) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_RUNNING) == 0) continue;
    const int family = entry->ifa_addr->sa_family;
    NetworkInterfaceAddress record;
    uint32_t prefix = 0;
    if (family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      record.address = ntop(AF_INET, &in->sin_addr);
      record.family = "IPv4";
      if (entry->ifa_netmask) {
        const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
        prefix = prefix_length(reinterpret_cast<const uint8_t*>(&mask->sin_addr), 4);
      }
      // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 20
      // shifts by 12 and gives 0xfffff000, which is 255.255.240.0.
      const in_addr mask{htonl(prefix == 0 ? 0u : ~0u << (32 - prefix))};
      record.netmask = ntop(AF_INET, &mask);
    } else if (family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      record.address = ntop(AF_INET6, &in6->sin6_addr);
      record.family = "IPv6";
      if (entry->ifa_netmask) {
        const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
        prefix = prefix_length(mask->sin6_addr.s6_addr, 16);
      }
      record.netmask = ipv6_netmask_from_prefix(prefix);
    } else {
      continue;
    }
    if (record.address.empty()) continue;
    const auto mac = macs.find(entry->ifa_name);
    record.mac = mac != macs.end() ? mac->second : kNoMac;
    record.internal = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    record.cidr = record.address + "/" + std::to_string(prefix);

    NetworkInterfaceInfo* target = nullptr;
    for (auto& info : out) {
      // Searched by name for each entry, since one interface's addresses need not be adjacent in
      // the list. Keeping the pointer across entries would be wrong: emplace_back can move the
      // elements of out.
      if (info.name == entry->ifa_name) target = &info;
    }
    if (!target) target = &out.emplace_back(NetworkInterfaceInfo{entry->ifa_name, {}});
    target->addresses.push_back(std::move(record));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace NodeCompat
