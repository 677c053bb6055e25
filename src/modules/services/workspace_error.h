#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace Yelt::Workspace {

// A failure the workspace service reports itself. The message is the code
// ("WORKSPACE_...") and nothing else: no errno, path or system text reaches scripts.
class WorkspaceError : public std::runtime_error {
 public:
  explicit WorkspaceError(const std::string& code) : std::runtime_error(code) {}
  // A refused argument: which one, and what it must be (never the value given), which the
  // script's message carries after the code.
  WorkspaceError(const std::string& code, std::string detail) : std::runtime_error(code), detail_(std::move(detail)) {}
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

}  // namespace Yelt::Workspace
