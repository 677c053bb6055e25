/*
 * Checks address formatting against fixed texts, and the live interface list against what the ip
 * tool reports on the same machine. Both lists are reduced to one text per address and kept in
 * sets by interface name, so the order in which either side reports them does not matter. The live
 * test needs the ip tool at the path used and a loopback interface called lo.
 */
#include "platform/os/network_interfaces.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "support/subprocess.h"

namespace {

TEST(NetworkInterfaces, Ipv6MasksAndMacTexts) {
  // Prefix 65 fills four groups of 16 bits and sets the top bit of the fifth, 8000; 127 leaves
  // only the last bit clear, fffe. 200 exceeds the 128 bits of an address and gives the full mask.
  const std::pair<uint32_t, const char*> masks[] = {
      {0, "::"}, {1, "8000::"}, {64, "ffff:ffff:ffff:ffff::"}, {65, "ffff:ffff:ffff:ffff:8000::"},
      {127, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"}, {128, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {200, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& [prefix, text] : masks) EXPECT_EQ(NodeCompat::ipv6_netmask_from_prefix(prefix), text) << prefix;
  const uint8_t mac[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xEF};
  EXPECT_EQ(NodeCompat::format_mac_address(mac, 6), "00:1a:2b:3c:4d:ef");
  EXPECT_EQ(NodeCompat::format_mac_address(mac, 0), "");
  EXPECT_EQ(NodeCompat::format_mac_address(nullptr, 6), "");
}

// Interfaces that are up with a carrier, as `ip -j addr` lists them.
TEST(NetworkInterfaces, AgreeWithIpAddr) {
  const auto result = testing_support::run_process({"/usr/sbin/ip", "-j", "addr"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::map<std::string, std::set<std::string>> expected;  // name -> "family cidr mac internal"
  for (const auto& link : nlohmann::json::parse(result.out)) {
    const auto flags = link.value("flags", nlohmann::json::array());
    const auto has = [&](const char* flag) { return std::find(flags.begin(), flags.end(), flag) != flags.end(); };
    if (!has("UP") || !has("LOWER_UP")) continue;
    const bool loopback = has("LOOPBACK");
    // A link listed without an address is compared as the all-zero text.
    const std::string mac = link.value("address", "00:00:00:00:00:00");
    for (const auto& addr : link.value("addr_info", nlohmann::json::array())) {
      const std::string family = addr.value("family", "");
      if (family != "inet" && family != "inet6") continue;
      // Field order and spacing must equal those of the text built from the collected list below,
      // or the sets differ.
      expected[link["ifname"]].insert((family == "inet" ? "IPv4 " : "IPv6 ") + addr["local"].get<std::string>() + "/" +
                                      std::to_string(addr["prefixlen"].get<int>()) + " " + mac + " " +
                                      (loopback ? "internal" : "external"));
    }
  }
  std::map<std::string, std::set<std::string>> actual;
  for (const auto& info : NodeCompat::collect_network_interfaces()) {
    for (const auto& a : info.addresses) {
      actual[info.name].insert(a.family + " " + a.cidr + " " + a.mac + " " + (a.internal ? "internal" : "external"));
      EXPECT_EQ(a.cidr.substr(0, a.cidr.find('/')), a.address);
      // Loopback IPv4 addresses are taken to have the prefix 8, hence 255.0.0.0.
      if (a.internal && a.family == "IPv4") {
        EXPECT_EQ(a.netmask, "255.0.0.0");
      }
    }
  }
  EXPECT_EQ(actual, expected);
  // Two empty maps would also be equal, so the comparison alone could pass with nothing collected.
  ASSERT_TRUE(actual.count("lo"));
  EXPECT_TRUE(actual["lo"].count("IPv4 127.0.0.1/8 00:00:00:00:00:00 internal"));
}

}  // namespace
