#pragma once

#include <string>

#include "engine/engine_fixture.h"

namespace data_testing {

// A context with globalThis.Buffer installed and the `buffer` and `string_decoder`
// module objects reachable as bufferModule and stringDecoderModule.
struct DataEngine : engine_testing::Engine {
  DataEngine();
  // Runs js/harness.js, then js/<name>; gives the completion value as text.
  std::string run_test_file(const std::string& name);
};

// The text of tests/nodecompat/data/js/<name>.
std::string data_js(const std::string& name);
std::string data_js_path(const std::string& name);

}  // namespace data_testing
