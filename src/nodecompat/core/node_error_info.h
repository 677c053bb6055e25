#pragma once

#include <quickjs.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace NodeCompat {

// The system part of an error as a backend reports it, merged into a NodeErrorInfo in
// one step. `cause` is not owned (undefined when absent).
struct SystemErrorFields {
  std::string code;
  std::optional<int64_t> errno_value;
  std::string syscall;
  std::string address;
  std::optional<int32_t> port;
  std::string hostname;
  std::string local_address;
  std::optional<int32_t> local_port;
  std::string path;
  std::string dest;
  JSValue cause = JS_UNDEFINED;
};

// A Node-style error described in plain data; converted to a script error at the last
// moment (new_error_value, throw_error_info). Text fields count as set when not empty.
// `cause` is not owned: destroying the record releases nothing.
struct NodeErrorInfo {
  std::string constructor_name = "Error";
  std::string name;
  std::string message;
  std::string code;
  std::optional<int64_t> errno_value;
  std::string syscall;
  std::string address;
  std::optional<int32_t> port;
  std::string hostname;
  std::string local_address;
  std::optional<int32_t> local_port;
  std::string path;
  std::string dest;
  JSValue cause = JS_UNDEFINED;
  std::vector<NodeErrorInfo> errors;

  void set_system_fields(SystemErrorFields&& fields);
};

NodeErrorInfo make_abort_error(std::string message);
NodeErrorInfo make_aggregate_error(std::string message, std::string code, std::vector<NodeErrorInfo> errors);
NodeErrorInfo make_invalid_arg_type_error(std::string message);
NodeErrorInfo make_invalid_arg_value_error(std::string message);
NodeErrorInfo make_out_of_range_error(std::string message);
NodeErrorInfo make_not_supported_error(std::string feature);
NodeErrorInfo make_system_error(std::string message, std::string code, std::optional<int64_t> errno_value,
                                std::string syscall, std::string address, std::optional<int32_t> port);

// The errno number scripts see for an error code name (Linux numbers, as Node reports
// them on Linux); without a table row, minus the absolute fallback when it is not 0.
std::optional<int64_t> errno_from_code(const std::string& code, int32_t fallback = 0);
// The message text of an error code name; "unknown error" when the table has none.
std::string errno_message(const std::string& code);

struct ErrnoRow {
  const char* code;
  int64_t value;
};
struct ErrnoMessageRow {
  const char* code;
  const char* message;
};
// The two fixed tables, in search order.
const std::vector<ErrnoRow>& errno_table();
const std::vector<ErrnoMessageRow>& errno_message_table();

namespace Qjs {
// A new script error built from the record; the caller owns it. The exception marker
// (with the exception pending) when the engine fails.
JSValue new_error_value(JSContext* ctx, const NodeErrorInfo& info);
// Throws the converted error and returns the exception marker in every case.
JSValue throw_error_info(JSContext* ctx, const NodeErrorInfo& info);
}  // namespace Qjs

}  // namespace NodeCompat
