/*
 * Supplies fixed machine answers and moves a system monitor through recorded states. The
 * constructor copies the fixture tree and starts at second 1; each pass then swaps in a source for
 * another state and time, samples once and returns the published snapshot.
 */
#include "monitor_fixture.h"

#include "support/subprocess.h"

namespace monitor_testing {

namespace fs = std::filesystem;

std::optional<monitor::VolumeSpace> FixtureMonitorSource::volume_space(const std::string& mount_point) const {
  static const std::map<std::string, monitor::VolumeSpace> space = {
      {"/", {100000000000, 40000000000}}, {"/home", {500000000000, 499000000000}}, {"/boot/efi", {536870912, 500000000}}};
  const auto it = space.find(mount_point);
  // An unlisted mount point has no known size, which is how "/mnt/media disk" ends up with zeros.
  if (it == space.end()) return std::nullopt;
  return it->second;
}

std::vector<sysinfo::InterfaceAddress> FixtureMonitorSource::interface_addresses() const {
  // eth0 lists an IPv6 address before two IPv4 ones, so a test can tell that the first IPv4
  // address is chosen.
  return {{"lo", false, "127.0.0.1"},
          {"eth0", true, "fe80::1"},
          {"eth0", false, "192.168.1.20"},
          {"eth0", false, "192.168.1.21"},
          {"wlan0", true, "2001:db8::7"},
          {"docker0", false, "172.17.0.1"}};
}

std::string FixtureMonitorSource::user_name(uint32_t uid) const {
  static const std::map<uint32_t, std::string> names = {{0, "root"}, {1000, "alice"}};
  const auto it = names.find(uid);
  return it == names.end() ? std::string() : it->second;
}

FixtureMonitor::FixtureMonitor() : SystemMonitor(nullptr) {
  fs::copy(testing_support::source_path("tests/fixtures/sysinfo/monitor"), dir_.path(),
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // The copy must come first, since this source reads from it, and sampling must start last, once
  // there is a source.
  source_ = std::make_shared<FixtureMonitorSource>(dir_.path() / "before", 1000000000, gpu);
  startSampling();
}

monitor::Snapshot FixtureMonitor::pass(const std::string& state, double seconds) {
  // A new source is the only way the clock moves: 2 seconds become 2000000000 ns. The shared gpu
  // object carries its query count across passes.
  source_ = std::make_shared<FixtureMonitorSource>(dir_.path() / state, static_cast<int64_t>(seconds * 1e9), gpu);
  sampleAndPublish();
  return snapshot();
}

}  // namespace monitor_testing
