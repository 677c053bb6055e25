/*
 * Prepares a script context with the buffer and string decoder modules as globals, and runs test
 * scripts from the js directory in it.
 */
#include "data_fixture.h"

#include "nodecompat/data/buffer_objects.h"
#include "nodecompat/data/string_decoder.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace data_testing {

std::string data_js_path(const std::string& name) {
  return testing_support::source_path("tests/nodecompat/data/js/" + name);
}
std::string data_js(const std::string& name) { return testing_support::read_file(data_js_path(name)); }

DataEngine::DataEngine() {
  NodeCompat::Qjs::ensure_global_buffer(context);
  qjs::Value global = ctx().global();
  global.set("bufferModule", NodeCompat::Qjs::build_buffer_module(context));
  global.set("stringDecoderModule", NodeCompat::Qjs::build_string_decoder_module(context));
}

std::string DataEngine::run_test_file(const std::string& name) {
  const std::string harness = run(data_js("harness.js"), "harness.js");
  // The harness shares the context with the test script and must complete with undefined. Any
  // other result is returned with a prefix, and the test script does not run.
  if (harness != "undefined") return "harness: " + harness;
  return run(data_js(name), name.c_str());
}

}  // namespace data_testing
