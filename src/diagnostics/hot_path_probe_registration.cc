// Linked as an object into the executable only: arms the hot-path probe's exit report
// before the program entry runs.
#include "diagnostics/hot_path_probe.h"

namespace {
const bool registered = register_hot_path_probe();
}  // namespace
