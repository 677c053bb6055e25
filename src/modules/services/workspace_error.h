#pragma once

#include <stdexcept>
#include <string>

namespace Yelt::Workspace {

// A failure the workspace service reports itself. The message is the code
// ("WORKSPACE_...") and nothing else: no errno, path or system text reaches scripts.
class WorkspaceError : public std::runtime_error {
 public:
  explicit WorkspaceError(const std::string& code) : std::runtime_error(code) {}
};

}  // namespace Yelt::Workspace
