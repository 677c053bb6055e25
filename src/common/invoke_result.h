#pragma once

#include <string>
#include <utility>

namespace core::bridge {

// The answer to one page invoke: ok with the result as JSON text, or a lower-case error
// code ("handler_threw", "runtime_unavailable", ...) with a message.
struct InvokeResult {
  bool ok = false;
  std::string result;
  std::string code;
  std::string message;

  static InvokeResult success(std::string result_text) {
    InvokeResult r;
    r.ok = true;
    r.result = std::move(result_text);
    return r;
  }

  static InvokeResult failure(std::string error_code, std::string error_message) {
    InvokeResult r;
    r.code = std::move(error_code);
    r.message = std::move(error_message);
    return r;
  }
};

}  // namespace core::bridge

namespace plim {

// The script dispatch and endpoint answer with the same record, built by the same factories.
using PlimScriptResult = core::bridge::InvokeResult;

}  // namespace plim
