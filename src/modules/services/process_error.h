#pragma once

#include <stdexcept>
#include <string>

namespace Yelt::Process {

// A failure the process service reports itself. The message is the code ("PROCESS_...")
// and nothing else: no system error or launcher text reaches scripts.
class ProcessError : public std::runtime_error {
 public:
  explicit ProcessError(const std::string& code) : std::runtime_error(code) {}
};

}  // namespace Yelt::Process
