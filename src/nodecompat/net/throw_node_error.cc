/*
 * Makes a Node error pending in the engine, then unwinds with a C++ exception; the second overload
 * fills the record and delegates to the first.
 */
#include "nodecompat/net/throw_node_error.h"

#include "engine/value.h"

namespace NodeCompat::Qjs {

void throw_node_error(JSContext* ctx, const NodeErrorInfo& info) {
  throw_error_info(ctx, info);
  throw qjs::exception(ctx);
}

void throw_node_error(JSContext* ctx, const char* constructor_name, const char* code, std::string message) {
  NodeErrorInfo info;
  info.constructor_name = constructor_name;
  info.code = code;
  info.message = std::move(message);
  throw_node_error(ctx, info);
}

}  // namespace NodeCompat::Qjs
