#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace Yelt::Process {

// A failure the process service reports itself. The message is the code ("PROCESS_...")
// and nothing else: no system error or launcher text reaches scripts.
class ProcessError : public std::runtime_error {
 public:
  explicit ProcessError(const std::string& code) : std::runtime_error(code) {}
  // A refused argument: which one, and what it must be (never the value given), which the
  // script's message carries after the code.
  ProcessError(const std::string& code, std::string detail) : std::runtime_error(code), detail_(std::move(detail)) {}
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

}  // namespace Yelt::Process
