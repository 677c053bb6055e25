#pragma once

#include <memory>
#include <string>

#include "engine/qjs.h"

namespace core_testing {

// A context with the Node core installed (queueMicrotask, the rejection tracker, the
// timer globals) and, when asked, an EventEmitter as its process object. The core's
// per-context state is torn down before the context goes.
struct CoreContext {
  explicit CoreContext(bool with_process = true);
  ~CoreContext();

  JSContext* ctx() const { return context->ctx; }
  // Runs a global script; answers its completion value as text, or "throws <text>".
  std::string run(const std::string& source);

  std::shared_ptr<qjs::Runtime> runtime = std::make_shared<qjs::Runtime>();
  std::shared_ptr<qjs::Context> context = std::make_shared<qjs::Context>(runtime);
};

// Records the exit hook's codes while it lives.
class ExitRecorder {
 public:
  ExitRecorder();
  ~ExitRecorder();
  std::vector<int> codes;
};

}  // namespace core_testing
