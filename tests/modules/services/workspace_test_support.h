#pragma once

#include <functional>
#include <string>

#include "modules/services/workspace_error.h"

namespace workspace_testing {

// The code `work` fails with, or "ok".
inline std::string code_of(const std::function<void()>& work) {
  try {
    work();
    return "ok";
  } catch (const Yelt::Workspace::WorkspaceError& e) {
    return e.what();
  }
}

}  // namespace workspace_testing
