#pragma once

// The fixture machine of tests/fixtures/sysinfo/machine, copied to a fresh folder so that a
// test may change it, with the answers that are not files: free space per mount point,
// interface addresses, uname and clocks that move only when told to. A pause (the window
// of a utilisation reading) moves proc/stat.after over proc/stat.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/sysinfo/sysinfo_source.h"
#include "support/temp_dir.h"

namespace hardware_testing {

class FixtureSource : public sysinfo::SysinfoSource {
 public:
  explicit FixtureSource(const std::filesystem::path& root) : SysinfoSource(root.string()) {}

  std::map<std::string, int64_t> free_space = {{"/", 107374182400},
                                               {"/boot/efi", 524288000},
                                               {"/srv/data", 107374182400},
                                               {"/mnt/media disk", 1099511627776}};
  std::vector<sysinfo::InterfaceAddress> addresses = {
      {"lo", false, "127.0.0.1"},
      {"enp3s0", false, "192.168.1.20"},
      {"wlp4s0", true, "2001:db8::5"},
      {"enp3s0", true, "fe80::aa5e:45ff:fe12:3456"},
      {"wlp4s0", true, "fe80::1"},
      {"enp3s0", true, "2001:db8::20"},
      {"wlp4s0", false, "10.0.0.7"},
  };
  mutable int64_t steady_ms = 5000;

  std::optional<int64_t> free_bytes(const std::string& mount_point) const override {
    auto it = free_space.find(mount_point);
    if (it == free_space.end()) return std::nullopt;
    return it->second;
  }
  std::vector<sysinfo::InterfaceAddress> interface_addresses() const override { return addresses; }
  sysinfo::UnameInfo uname() const override { return {"6.1.0-fixture-amd64", "x86_64"}; }
  int64_t wall_clock_ms() const override { return 1700000000123; }
  int64_t steady_clock_ms() const override { return steady_ms; }
  long clock_ticks() const override { return 100; }
  void pause_ms(int) const override;
};

// A copy of the fixture machine that the hardware manager reads while it lives.
class FixtureMachine {
 public:
  FixtureMachine();
  ~FixtureMachine();
  std::filesystem::path path(const std::string& relative) const { return dir_.path() / relative; }
  FixtureSource& source() { return *source_; }

 private:
  testing_support::TempDir dir_;
  std::shared_ptr<FixtureSource> source_;
};

}  // namespace hardware_testing
