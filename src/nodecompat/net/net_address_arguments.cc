/*
 * Holds the argument checks and class plumbing that the address classes build on. A reader tests
 * the script value's type, converts it and checks its range, and on failure calls one of the throw
 * helpers, which all end in throw_info. That routine leaves a Node-style error pending in the
 * context and unwinds with qjs::exception, so code after a failed check does not run. The
 * constructor routines use the context's class prototype as their only store, so one context gets
 * the same constructor on repeated calls.
 */
#include "nodecompat/net/net_address_arguments.h"

#include <cctype>
#include <cmath>
#include <utility>

#include "engine/context.h"
#include "engine/js_traits.h"
#include "nodecompat/core/ascii_case.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/net/ip_address.h"

namespace NodeCompat::Qjs {

namespace {

[[noreturn]] void throw_info(JSContext* ctx, const NodeErrorInfo& info) {
  // The script error has to be pending before the throw, because the C++ exception is built from
  // the context alone and carries no code or message itself.
  throw_error_info(ctx, info);
  throw qjs::exception(ctx);
}

const char* role_word(ValueRole role) { return role == ValueRole::Property ? "property" : "argument"; }

bool has_non_space(const std::string& text) {
  for (char c : text) {
    // The cast matters for UTF-8 bytes above 127: where char is signed they are negative, and
    // std::isspace is undefined for such values.
    if (!std::isspace(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

}  // namespace

void throw_invalid_address(JSContext* ctx) {
  NodeErrorInfo info;
  info.code = "ERR_INVALID_ADDRESS";
  info.message = "Invalid socket address";
  throw_info(ctx, info);
}

void throw_invalid_arg_type(JSContext* ctx, std::string message) {
  throw_info(ctx, make_invalid_arg_type_error(std::move(message)));
}

void throw_invalid_arg_value(JSContext* ctx, std::string message) {
  throw_info(ctx, make_invalid_arg_value_error(std::move(message)));
}

void throw_out_of_range(JSContext* ctx, std::string message) {
  throw_info(ctx, make_out_of_range_error(std::move(message)));
}

void throw_socket_bad_port(JSContext* ctx, std::string message) {
  NodeErrorInfo info;
  info.constructor_name = "RangeError";
  info.code = "ERR_SOCKET_BAD_PORT";
  info.message = std::move(message);
  throw_info(ctx, info);
}

std::string string_value(JSContext* ctx, JSValueConst value) {
  return qjs::js_traits<std::string>::unwrap(ctx, value);
}

bool is_integral(double number) { return std::isfinite(number) && std::trunc(number) == number; }

int32_t read_family_value(JSContext* ctx, JSValueConst value, std::string_view name, ValueRole role) {
  const std::string word = role_word(role);
  if (!JS_IsString(value)) {
    throw_invalid_arg_type(ctx, "The \"" + std::string(name) + "\" " + word + " must be of type string");
  }
  const std::string given = string_value(ctx, value);
  // Only the copy is lowered, so the error text can quote the script's own spelling, as in
  // "Received 'IPv5'".
  std::string lowered = given;
  to_lower_ascii(lowered);
  if (lowered == "ipv4") return 4;
  if (lowered == "ipv6") return 6;
  throw_invalid_arg_value(ctx, "The " + word + " '" + std::string(name) + "' is invalid. Received '" + given + "'");
}

uint16_t read_port_value(JSContext* ctx, JSValueConst value, std::string_view name) {
  bool usable = JS_IsNumber(value);
  // The engine converts "" and "  " to 0, which would pass as port 0, so blank strings are ruled
  // out before the conversion.
  if (!usable && JS_IsString(value)) usable = has_non_space(string_value(ctx, value));
  double number = 0;
  if (usable && JS_ToFloat64(ctx, &number, value) < 0) throw qjs::exception(ctx);
  // Values of other types are never converted and get the same error as a bad number. "80" gives
  // 80 and "0x50" also gives 80 by the engine's number rules, while "abc" becomes NaN and fails
  // the integer test.
  if (!usable || !is_integral(number) || number < 0 || number > 65535) {
    throw_socket_bad_port(ctx, std::string(name) + " should be >= 0 and < 65536");
  }
  return static_cast<uint16_t>(number);
}

int32_t read_prefix_argument(JSContext* ctx, JSValueConst value, int32_t family) {
  if (!JS_IsNumber(value)) throw_invalid_arg_type(ctx, "The \"prefix\" argument must be of type number");
  double number = 0;
  if (JS_ToFloat64(ctx, &number, value) < 0) throw qjs::exception(ctx);
  if (!is_integral(number)) throw_out_of_range(ctx, "The value of \"prefix\" is out of range. It must be an integer");
  // The limit follows the family, so it must be known before the prefix is read: 33 is refused for
  // family 4 and accepted for family 6.
  const int32_t limit = max_prefix(family);
  if (number < 0 || number > limit) {
    throw_out_of_range(ctx, "The value of \"prefix\" is out of range. It must be >= 0 && <= " + std::to_string(limit));
  }
  return static_cast<int32_t>(number);
}

qjs::Value address_class_constructor(JSContext* ctx, JSClassID id, const char* name, JSCFunction* construct,
                                     const JSCFunctionListEntry* members, int member_count,
                                     const JSCFunctionListEntry* statics, int static_count) {
  // JS_GetClassProto returns a reference of its own, which the wrapper releases. Finding the
  // constructor through the prototype keeps its identity stable, which instanceof checks in
  // scripts depend on.
  qjs::Value existing(ctx, JS_GetClassProto(ctx, id));
  if (existing.isObject()) {
    qjs::Value ctor = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, existing.get(), "constructor"));
    if (ctor.isFunction()) return ctor;
  }
  qjs::Value proto = qjs::Value::checked(ctx, JS_NewObject(ctx));
  if (JS_SetPropertyFunctionList(ctx, proto.get(), members, member_count) < 0) throw qjs::exception(ctx);
  qjs::Value ctor = qjs::Value::checked(ctx, JS_NewCFunction2(ctx, construct, name, 0, JS_CFUNC_constructor, 0));
  // Links both directions, the constructor's `prototype` and the prototype's `constructor`. The
  // lookup at the top of this function relies on the second link.
  if (JS_SetConstructor(ctx, ctor.get(), proto.get()) < 0) throw qjs::exception(ctx);
  // JS_SetClassProto takes over the reference it is given, so it gets a duplicate while `proto`
  // still releases its own.
  JS_SetClassProto(ctx, id, JS_DupValue(ctx, proto.get()));
  if (JS_SetPropertyFunctionList(ctx, ctor.get(), statics, static_count) < 0) throw qjs::exception(ctx);
  return ctor;
}

JSValue new_address_object(JSContext* ctx, JSClassID id, JSValueConst proto) {
  // An explicit prototype is what lets a script subclass work: the object has the subclass's
  // methods and still carries the native class id. Without one, the prototype set by
  // address_class_constructor applies.
  if (JS_IsObject(proto)) return JS_NewObjectProtoClass(ctx, proto, id);
  return JS_NewObjectClass(ctx, static_cast<int>(id));
}

qjs::Value new_target_prototype(JSContext* ctx, JSValueConst new_target) {
  // For `class X extends BlockList`, new.target is X, so this yields X.prototype. The result may
  // be a non-object if a script replaced the property, and new_address_object then falls back to
  // the class prototype.
  return qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, new_target, "prototype"));
}

}  // namespace NodeCompat::Qjs
