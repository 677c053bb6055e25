#pragma once

#include <string>

#include "../core/core_fixture.h"

namespace process_testing {

// A context with the Node core, the global Buffer, `process` as the builder makes it, the
// bare native object as `natives` and the os module as `os`.
struct ProcessContext : core_testing::CoreContext {
  ProcessContext();
};

}  // namespace process_testing
