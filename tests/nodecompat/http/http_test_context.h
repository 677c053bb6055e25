#pragma once

#include <functional>
#include <string>

#include "engine/qjs.h"
#include "install_fixture.h"
#include "nodecompat/core/microtasks.h"

namespace http_testing {

// Runs what the natives and the streams deferred (ticks and engine jobs) until nothing is
// left, as a turn does after each callback.
inline void run_jobs(JSContext* ctx) { NodeCompat::Qjs::run_microtask_checkpoint(ctx); }

// A context with the Node layer, and ways to hand script values to the natives under
// test and to read back what they made or threw.
struct HttpContext : install_testing::NodeContext {
  JSContext* ctx = context->ctx;

  qjs::Value eval(const std::string& source) { return context->eval(source, "<test>"); }
  // Stores a value as globalThis[name], so a script can look at it.
  void set_global(const char* name, const qjs::Value& value) { context->global().set(name, value); }
  // JSON text of a value (through a script, so null prototypes and arrays show plainly).
  std::string json(const qjs::Value& value) {
    set_global("__shown", value);
    return run("JSON.stringify(__shown)");
  }
  // Runs the body; when it throws qjs::exception answers "<name>|<code>|<message>" of the
  // pending script error, else "no throw".
  std::string thrown(const std::function<void()>& body) {
    try {
      body();
    } catch (const qjs::exception&) {
      set_global("__thrown", context->getException());
      return run("`${__thrown.name}|${__thrown.code}|${__thrown.message}`");
    }
    return "no throw";
  }
};

}  // namespace http_testing
