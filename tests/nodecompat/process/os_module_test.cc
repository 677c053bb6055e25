#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "process_fixture.h"
#include "support/eventually.h"
#include "support/subprocess.h"

namespace {

using process_testing::ProcessContext;

std::string tool(const std::vector<std::string>& argv) {
  auto result = testing_support::run_process(argv);
  EXPECT_EQ(result.exit_code, 0) << argv[0] << result.err;
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}

double uptime_seconds() {
  double seconds = 0;
  std::ifstream("/proc/uptime") >> seconds;
  return seconds;
}

double meminfo_bytes(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string name, unit;
  double kib = 0;
  while (in >> name >> kib >> unit) {
    if (name == key + ":") return kib * 1024;
  }
  return 0;
}

// What scripts read through the os module is what the system's own tools report.
TEST(OsModule, AgreesWithTheSystemTools) {
  ProcessContext p;
  const double booted_before = uptime_seconds();
  const auto facts = nlohmann::json::parse(p.run(
      "JSON.stringify([os.release(), os.hostname(), os.userInfo().uid, os.totalmem(), os.uptime(), "
      "os.cpus().length, os.networkInterfaces()])"));
  const double booted_after = uptime_seconds();
  EXPECT_EQ(facts[0], tool({"/usr/bin/uname", "-r"}));
  EXPECT_EQ(facts[1], tool({"/usr/bin/hostname"}));
  EXPECT_EQ(std::to_string(facts[2].get<int64_t>()), tool({"/usr/bin/id", "-u"}));
  EXPECT_EQ(facts[3].get<double>(), meminfo_bytes("MemTotal"));
  // Whole seconds, read between the two readings around the script (the file shows hundredths).
  EXPECT_GE(facts[4].get<double>(), std::floor(booted_before));
  EXPECT_LE(facts[4].get<double>(), booted_after + 0.01);
  EXPECT_EQ(std::to_string(facts[5].get<int>()), tool({"/usr/bin/getconf", "_NPROCESSORS_ONLN"}));

  // MemAvailable moves with every allocation on the machine: the script's figure lies between
  // readings of the file taken just before and after it, read again where the figure moved
  // both ways in between.
  double before = 0, freemem = 0, after = 0;
  EXPECT_TRUE(testing_support::eventually([&] {
    before = meminfo_bytes("MemAvailable");
    freemem = nlohmann::json::parse(p.run("JSON.stringify(os.freemem())")).get<double>();
    after = meminfo_bytes("MemAvailable");
    return freemem >= std::min(before, after) && freemem <= std::max(before, after);
  })) << before << " " << freemem << " " << after;

  std::map<std::string, std::set<std::string>> expected;  // name -> cidrs
  for (const auto& link : nlohmann::json::parse(tool({"/usr/sbin/ip", "-j", "addr"}))) {
    const auto flags = link.value("flags", nlohmann::json::array());
    const auto has = [&](const char* flag) { return std::find(flags.begin(), flags.end(), flag) != flags.end(); };
    if (!has("UP") || !has("LOWER_UP")) continue;
    for (const auto& addr : link.value("addr_info", nlohmann::json::array())) {
      if (addr.value("family", "") != "inet" && addr.value("family", "") != "inet6") continue;
      expected[link["ifname"]].insert(addr["local"].get<std::string>() + "/" +
                                      std::to_string(addr["prefixlen"].get<int>()));
    }
  }
  std::map<std::string, std::set<std::string>> actual;
  for (const auto& [name, addresses] : facts[6].items()) {
    for (const auto& a : addresses) actual[name].insert(a["cidr"].get<std::string>());
  }
  EXPECT_EQ(actual, expected);
}

}  // namespace
