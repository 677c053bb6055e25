#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/sink.h>

#include "engine/qjs.h"

namespace engine_testing {

// The text of tests/engine/js/<name>.
std::string js_source(const std::string& name);

// A context on a runtime of its own, as the binding layer makes them.
struct Engine {
  std::shared_ptr<qjs::Runtime> runtime = std::make_shared<qjs::Runtime>();
  std::shared_ptr<qjs::Context> context = std::make_shared<qjs::Context>(runtime);
  qjs::Context& ctx() { return *context; }

  // Runs js/<name> as a global script and gives its completion value as text; a thrown
  // error gives "throws Name: message".
  std::string run_file(const std::string& name);
  // Runs `source` as a global script, same result form.
  std::string run(const std::string& source, const char* filename = "<test>");
  // Evaluates an ES module, runs the job queue and answers "ok" or "rejects Name: message".
  std::string run_module(const std::string& source, const char* filename = "<module>");
  // "Name: message" of the pending exception, which is taken out of the context.
  std::string take_error();
};

// Collects the lines written through the log channel while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::pair<int, std::string>> lines;
};

// Collects the engine logger's messages while it lives.
class EngineLogCapture {
 public:
  EngineLogCapture();
  ~EngineLogCapture();
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

}  // namespace engine_testing
