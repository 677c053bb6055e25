/*
 * Copies the hardware fixture tree into a temporary folder and makes a source over it the current
 * one until the machine is destroyed.
 */
#include "fixture_machine.h"

#include "support/subprocess.h"

namespace hardware_testing {

namespace fs = std::filesystem;

void FixtureSource::pause_ms(int) const {
  const fs::path stat = fs::path(root()) / "proc/stat";
  // The rename uses up the .after file, so a further pause changes nothing.
  if (fs::exists(stat.string() + ".after")) fs::rename(stat.string() + ".after", stat);
}

FixtureMachine::FixtureMachine() {
  fs::copy(testing_support::source_path("tests/fixtures/sysinfo/machine"), dir_.path(),
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  source_ = std::make_shared<FixtureSource>(dir_.path());
  sysinfo::SysinfoSource::set_current(source_);
}

FixtureMachine::~FixtureMachine() { sysinfo::SysinfoSource::set_current(nullptr); }

}  // namespace hardware_testing
