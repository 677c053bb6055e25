/*
 * Gives the engine tests short ways to run script and to read what was logged. The run functions
 * turn success, a thrown error or a rejected promise into one string, so a test needs a single
 * comparison. The two capture types attach themselves on construction and detach on destruction,
 * so they collect lines for just as long as they live.
 */
#include "engine_fixture.h"

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>

#include "diagnostics/engine_logger.h"
#include "engine/log_channel.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace engine_testing {

std::string js_source(const std::string& name) { return testing_support::read_file(testing_support::source_path("tests/engine/js/" + name)); }

// Takes the pending exception out of the context, so it can be called once per failure. A thrown
// value that is not an object has no name: throw 1 gives "(value): 1".
std::string Engine::take_error() {
  qjs::Value error = context->getException();
  const std::string name = error.isObject() ? error["name"].toString() : std::string("(value)");
  return name + ": " + (error.isObject() ? error["message"].toString() : error.toString());
}

std::string Engine::run(const std::string& source, const char* filename) {
  try {
    // The conversion to text is inside the try as well, so a result whose toString throws is
    // reported like any other error.
    return context->eval(source, filename).toString();
  } catch (const qjs::exception&) {
    return "throws " + take_error();
  }
}

std::string Engine::run_file(const std::string& name) { return run(js_source(name), name.c_str()); }

std::string Engine::run_module(const std::string& source, const char* filename) {
  try {
    qjs::Value promise = context->eval(source, filename, JS_EVAL_TYPE_MODULE);
    JSContext* pctx = nullptr;
    // Code after an await runs as a job, so the queue is emptied before the promise is examined. A
    // negative result means that the job itself threw.
    while (JS_IsJobPending(runtime->rt)) {
      if (JS_ExecutePendingJob(runtime->rt, &pctx) < 0) return "job throws " + take_error();
    }
    if (JS_PromiseState(ctx().ctx, promise.get()) == JS_PROMISE_REJECTED) {
      // The Value takes over the reference returned for the result and frees it.
      qjs::Value reason(ctx().ctx, JS_PromiseResult(ctx().ctx, promise.get()));
      return "rejects " + reason["name"].toString() + ": " + reason["message"].toString();
    }
    return "ok";
  } catch (const qjs::exception&) {
    return "throws " + take_error();
  }
}

namespace {
void capture_line(int level, std::string_view text, void* user) {
  // The view is copied into a string because the capture keeps the line after the call has ended.
  static_cast<LogCapture*>(user)->lines.emplace_back(level, std::string(text));
}
}  // namespace

// The hook holds this object's address until the destructor clears it, so the object must stay in
// place.
LogCapture::LogCapture() { NodeCompat::Qjs::set_log_hook(&capture_line, this); }
LogCapture::~LogCapture() { NodeCompat::Qjs::set_log_hook(nullptr, nullptr); }

EngineLogCapture::EngineLogCapture() {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
  // Keeps the bare message, without time, thread or level.
  sink->set_pattern("%v");
  engine_log()->sinks().push_back(sink);
  sink_ = sink;
}

EngineLogCapture::~EngineLogCapture() {
  auto& sinks = engine_log()->sinks();
  // Removes this sink alone, by pointer, and does so before the stream it writes to is destroyed.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

}  // namespace engine_testing
