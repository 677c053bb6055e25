#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ProcessResult {
  int exit_code = -1;  // the exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with the given arguments. `env` entries are added to (or, with
// no value, removed from) this process's environment for the child.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          const std::string& stdin_text = "");

// The Node.js 20 that differential tests compare with; empty, with `why_not` telling
// the skip reason, when none is installed.
std::string node20_path(std::string& why_not);

}  // namespace testing_support

namespace testing_support {

// A file of this build tree, found from the running test binary (the folder holding
// CMakeCache.txt), e.g. build_path("src/app/plim"). Paths are not compiled into tests,
// so their objects stay identical across checkouts and the compiler cache hits.
std::string build_path(const std::string& relative);

// A file of the source tree this build was configured from, e.g.
// source_path("tests/engine/js").
std::string source_path(const std::string& relative);

}  // namespace testing_support
