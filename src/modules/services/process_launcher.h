#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modules/services/child.h"

namespace Yelt::Process {

// One launch request.
struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] is the program file, run as given
  std::string cwd;
  std::map<std::string, std::string> env;  // the child's whole environment
  uint64_t stdoutLimit = 262144;
  uint64_t stderrLimit = 262144;
  uint64_t stdinLimit = 65536;
};

// Starts the child of a request with its pipes and its three threads. Throws
// std::invalid_argument for a request that is invalid, std::system_error when the system
// refuses a step, std::runtime_error when the started child has no readable identity
// (it is killed first). `probe` answers whether the child's process group still has a
// living member.
std::unique_ptr<Child> launch(SpawnRequest request,
                              Child::TreeProbe probe = Child::TreeProbe());

// The "KEY=VALUE" entries of an environment, sorted by key with ASCII letters compared
// without case; keys that differ only in case are refused with std::invalid_argument,
// since they would name one variable on a system whose environment ignores case.
std::vector<std::string> environment_block(const std::map<std::string, std::string>& env);

}  // namespace Yelt::Process
