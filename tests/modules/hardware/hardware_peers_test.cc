// The live machine's inventory against the usual tools, where they exist (each test skips
// with a message otherwise). Only what both sides surely see alike is compared.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "modules/hardware/hardware_mgr.h"
#include "support/subprocess.h"

namespace {

using nlohmann::json;

// The tool's output, or nothing when it is missing or fails.
std::optional<std::string> tool_output(const std::vector<std::string>& candidates, std::vector<std::string> args) {
  // The first path that can be executed decides. If that tool fails, the result is nothing, and
  // the later paths are not tried.
  for (const std::string& path : candidates) {
    if (::access(path.c_str(), X_OK) != 0) continue;
    // The program's path becomes the first argument. This happens at most once, since both ways on
    // from here return.
    args.insert(args.begin(), path);
    // The C locale keeps labels such as "Model name:" in English, which the tests search for word
    // for word.
    const auto result = testing_support::run_process(args, {{"LC_ALL", "C"}});
    if (result.exit_code != 0) return std::nullopt;
    return result.out;
  }
  return std::nullopt;
}

TEST(HardwarePeers, ProcessorsAgreeWithLscpu) {
  const auto out = tool_output({"/usr/bin/lscpu", "/bin/lscpu"}, {"-J"});
  if (!out) GTEST_SKIP() << "lscpu is not available";
  std::map<std::string, std::string> fields;
  // Some versions nest fields under others ("children"); every level counts.
  const std::function<void(const json&)> collect = [&](const json& list) {
    for (const auto& field : list) {
      // Entries whose data is not a string are passed over, so looking up their label later gives
      // an empty text.
      if (field.contains("data") && field["data"].is_string()) fields[field["field"]] = field["data"];
      if (field.contains("children")) collect(field["children"]);
    }
  };
  const json parsed = json::parse(*out);
  collect(parsed["lscpu"]);
  const auto cpus = HardwareMgr::GetInstance()->cpusBasic();
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(cpus[0].modelName, fields["Model name:"]);
  EXPECT_EQ(cpus[0].vendor, fields["Vendor ID:"]);
  // A socket count containing anything but digits, such as "-", cannot be compared and is left
  // out.
  if (fields["Socket(s):"].find_first_not_of("0123456789") == std::string::npos) {
    EXPECT_EQ(std::to_string(cpus.size()), fields["Socket(s):"]);
  }
  EXPECT_EQ(std::to_string(cpus[0].numPhysicalCores), fields["Core(s) per socket:"]);
  int logical = 0;
  for (const auto& cpu : cpus) logical += cpu.numLogicalCores;
  // The CPU(s) figure may include processors that are offline, so the sums are compared only when
  // the online list covers them all: for 8 processors it must read "0-7".
  if (fields["On-line CPU(s) list:"] == "0-" + std::to_string(std::stoi(fields["CPU(s):"]) - 1)) {
    EXPECT_EQ(std::to_string(logical), fields["CPU(s):"]);
  }
}

TEST(HardwarePeers, DisksAgreeWithLsblk) {
  const auto out = tool_output({"/usr/bin/lsblk", "/bin/lsblk"}, {"-J", "-b", "-o", "NAME,SIZE,ROTA,MOUNTPOINTS"});
  if (!out) GTEST_SKIP() << "lsblk is not available";
  // Each disk that finds its partner is taken out of this list, so two disks of equal size need
  // two partners, and whatever is left over at the end was unknown to lsblk.
  auto disks = HardwareMgr::GetInstance()->disks();
  size_t compared = 0;
  const json parsed = json::parse(*out);
  for (const auto& device : parsed["blockdevices"]) {
    const std::string name = device["name"];
    if (device.value("size", int64_t{0}) == 0) continue;  // an unset zram device, for one
    bool skipped = false;
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    // Loop, memory, mapped, RAID and optical devices are left out of the comparison.
    for (const char* prefix : {"loop", "ram", "zram", "dm-", "md", "sr"}) skipped |= name.rfind(prefix, 0) == 0;
    if (skipped) continue;
    std::set<std::string> mounts;
    const auto add_mounts = [&](const json& d) {
      if (d.contains("mountpoints")) {
        for (const auto& m : d["mountpoints"]) {
          // lsblk gives null for a device that is not mounted, and that must not count as a mount
          // point.
          if (m.is_string()) mounts.insert(m.get<std::string>());
        }
      }
    };
    add_mounts(device);
    if (device.contains("children")) {
      for (const auto& child : device["children"]) add_mounts(child);
    }
    const int64_t size = device["size"].get<int64_t>();
    // The records are matched by size and mount points, not by name. Sets make the order of the
    // volumes and any repeats irrelevant.
    const auto it = std::find_if(disks.begin(), disks.end(), [&](const DiskInfo& d) {
      return d.sizeBytes == size && std::set<std::string>(d.volumes.begin(), d.volumes.end()) == mounts;
    });
    // Fatal, because the lines below read through the iterator and erase it.
    ASSERT_NE(it, disks.end()) << name;
    EXPECT_EQ(it->mediaType, device["rota"].get<bool>() ? "HDD" : "SSD") << name;
    EXPECT_EQ(it->freeBytes < 0, mounts.empty()) << name;
    disks.erase(it);
    ++compared;
  }
  // The loop passed over devices of size 0, so their records have no partner and must go before
  // the list is checked for being empty.
  disks.erase(std::remove_if(disks.begin(), disks.end(), [](const DiskInfo& d) { return d.sizeBytes == 0; }),
              disks.end());
  EXPECT_TRUE(disks.empty());
  // Printed so that a run in which nothing was compared does not look like a real agreement.
  std::cout << "compared " << compared << " disks\n";
}

TEST(HardwarePeers, AdaptersAgreeWithIp) {
  const auto out = tool_output({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}, {"-j", "addr"});
  if (!out) GTEST_SKIP() << "ip is not available";
  const auto networks = HardwareMgr::GetInstance()->networks();
  std::map<std::string, NetworkInfo> by_index;
  // Keyed by the interface index as text, the form the records hold; the number from ip is
  // converted to match.
  for (const auto& network : networks) by_index[network.interfaceIndex] = network;
  const json links = json::parse(*out);
  for (const auto& link : links) {
    if (link["ifname"] == "lo") continue;
    const std::string index = std::to_string(link["ifindex"].get<int>());
    // Fatal, since the map lookup that follows would otherwise insert an empty record and compare
    // against that.
    ASSERT_TRUE(by_index.count(index)) << link["ifname"];
    const NetworkInfo& network = by_index[index];
    // Only Ethernet-type links are compared. ip prints the address in lower case and the records
    // hold upper case, hence the conversion.
    if (link.contains("address") && link.value("link_type", "") == "ether") {
      std::string mac = link["address"];
      std::transform(mac.begin(), mac.end(), mac.begin(), ::toupper);
      EXPECT_EQ(network.mac, mac);
    }
    std::string last_ipv4;
    for (const auto& address : link["addr_info"]) {
      if (address["family"] == "inet") last_ipv4 = address["local"];
    }
    EXPECT_EQ(network.ip4, last_ipv4) << link["ifname"];
  }
}

TEST(HardwarePeers, SystemAgreesWithOsReleaseUnameAndFree) {
  const OsInfo os = HardwareMgr::GetInstance()->osInfo();
  if (const auto release = tool_output({"/usr/bin/uname", "/bin/uname"}, {"-r"})) {
    // uname ends its output with a newline, which the record does not have.
    EXPECT_EQ(os.kernel + "\n", *release);
  }
  if (::access("/etc/os-release", R_OK) == 0) {
    EXPECT_FALSE(os.name.empty());
  }
  EXPECT_TRUE(os.is64bit);
  const MemoryInfo memory = HardwareMgr::GetInstance()->memory();
  const auto free_out = tool_output({"/usr/bin/free", "/bin/free"}, {"-b"});
  // The skip comes after the checks that need no tool, so those have already run.
  if (!free_out) GTEST_SKIP() << "free is not available";
  std::istringstream lines(*free_out);
  std::string header, label;
  int64_t total = 0;
  // The first line holds only column titles; the second starts with "Mem:" and the total in bytes.
  std::getline(lines, header);
  lines >> label >> total;
  ASSERT_EQ(label, "Mem:");
  // Without modules the total is the kernel's own figure and must be equal. With modules it is the
  // installed size, which can only be the same or larger.
  if (memory.modules.empty()) {
    EXPECT_EQ(memory.totalBytes, total);
  } else {
    EXPECT_GE(memory.totalBytes, total);  // the kernel keeps some for itself
  }
  EXPECT_GT(memory.availableBytes, 0);
  // The limit is the kernel's total, which is tighter than the installed size.
  EXPECT_LE(memory.availableBytes, total);
}

TEST(HardwarePeers, ModulesAgreeWithDmidecode) {
  if (::access("/sys/firmware/dmi/tables/DMI", R_OK) != 0) GTEST_SKIP() << "the SMBIOS table is not readable";
  const auto out = tool_output({"/usr/sbin/dmidecode", "/sbin/dmidecode"}, {"-t", "17"});
  if (!out) GTEST_SKIP() << "dmidecode is not available";
  size_t installed = 0;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    // The leading tab ties the match to the start of a size line, and empty slots, which have such
    // a line too, are not counted.
    if (line.find("\tSize: ") == 0 && line.find("No Module Installed") == std::string::npos) ++installed;
  }
  EXPECT_EQ(HardwareMgr::GetInstance()->memory().modules.size(), installed);
  // The first base board's manufacturer and product name.
  const auto board_out = tool_output({"/usr/sbin/dmidecode", "/sbin/dmidecode"}, {"-t", "2"});
  ASSERT_TRUE(board_out);
  std::map<std::string, std::string> board;
  std::istringstream board_lines(*board_out);
  for (std::string line; std::getline(board_lines, line);) {
    // The space after the colon matters: a heading with its values on the lines below ends in a
    // bare colon and is passed over.
    const size_t colon = line.find(": ");
    if (line.rfind("\t", 0) == 0 && colon != std::string::npos) {
      // emplace keeps the value already there, so with several boards the first one's entries
      // stand. For "\tManufacturer: X" the colon is at 13, so the key is the 12 characters from
      // position 1 and the value starts at 15.
      board.emplace(line.substr(1, colon - 1), line.substr(colon + 2));
    }
  }
  const MainboardInfo mainboard = HardwareMgr::GetInstance()->mainboard();
  EXPECT_EQ(mainboard.vendor, board["Manufacturer"]);
  EXPECT_EQ(mainboard.name, board["Product Name"]);
}

}  // namespace
