#pragma once

#include <string>

namespace core::bridge {

// The answer to one invoke, from a page command or a script handler: the result as JSON
// text when `ok`, else a lower-case error code and a message.
struct InvokeResult {
  bool ok = false;
  std::string result;
  std::string code;
  std::string message;

  static InvokeResult success(std::string result_json) { return {true, std::move(result_json), {}, {}}; }
  static InvokeResult failure(std::string error_code, std::string error_message) {
    return {false, {}, std::move(error_code), std::move(error_message)};
  }
};

}  // namespace core::bridge

namespace plim {

// The outcome of a script invoke or start: the same record, made by the same factories.
using PlimScriptResult = core::bridge::InvokeResult;

}  // namespace plim
