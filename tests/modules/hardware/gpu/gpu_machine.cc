/*
 * Copies the graphics fixture tree, links kept as links, and builds a source over it without
 * making it current.
 */
#include "gpu_machine.h"

#include "support/subprocess.h"

namespace gpu_testing {

namespace fs = std::filesystem;

GpuMachine::GpuMachine() {
  fs::copy(testing_support::source_path("tests/fixtures/sysinfo/gpu_machine"), dir_.path(),
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  source_ = std::make_shared<hardware_testing::FixtureSource>(dir_.path());
}

}  // namespace gpu_testing
