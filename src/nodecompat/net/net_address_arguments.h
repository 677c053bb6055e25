#pragma once

// What the address classes share: the Node-style argument errors they throw, the
// readers of family, port and prefix arguments, and the making of their constructors and
// objects. Every routine that fails leaves the error pending in the context and raises
// qjs::exception.

#include <quickjs.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/value.h"

namespace NodeCompat::Qjs {

[[noreturn]] void throw_invalid_address(JSContext* ctx);
[[noreturn]] void throw_invalid_arg_type(JSContext* ctx, std::string message);
[[noreturn]] void throw_invalid_arg_value(JSContext* ctx, std::string message);
[[noreturn]] void throw_out_of_range(JSContext* ctx, std::string message);
[[noreturn]] void throw_socket_bad_port(JSContext* ctx, std::string message);

// Whether a value names an option property ("options.family") or an argument ("family")
// in the error texts.
enum class ValueRole { Property, Argument };

// 4 or 6 from a string "ipv4" or "ipv6" in any case.
int32_t read_family_value(JSContext* ctx, JSValueConst value, std::string_view name, ValueRole role);
// A port from a number or a non-blank numeric string, 0 to 65535.
uint16_t read_port_value(JSContext* ctx, JSValueConst value, std::string_view name);
// An integer prefix length within 0 to 32 (family 4) or 0 to 128.
int32_t read_prefix_argument(JSContext* ctx, JSValueConst value, int32_t family);

// The UTF-8 text of a value by the engine's string conversion; its exception passes on.
std::string string_value(JSContext* ctx, JSValueConst value);
// Finite and without a fractional part.
bool is_integral(double number);

// The context's constructor of a registered address class: the `constructor` of its class
// prototype when that is a function; else a new constructor-only function `name` of
// length 0 with a new prototype holding `members`, made the class prototype, and the
// `statics` on the constructor.
qjs::Value address_class_constructor(JSContext* ctx, JSClassID id, const char* name, JSCFunction* construct,
                                     const JSCFunctionListEntry* members, int member_count,
                                     const JSCFunctionListEntry* statics, int static_count);

// A new object of the class whose prototype is `proto` when that is an object, else the
// class prototype; the exception marker when the engine fails.
JSValue new_address_object(JSContext* ctx, JSClassID id, JSValueConst proto);

// new.target.prototype of a constructor call; the engine's exception passes on.
qjs::Value new_target_prototype(JSContext* ctx, JSValueConst new_target);

// The engine entry point of a native body written with C++ exceptions.
template <JSValue (*Body)(JSContext*, JSValueConst, int, JSValueConst*)>
JSValue address_native(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  try {
    return Body(ctx, this_val, argc, argv);
  } catch (...) {
    return qjs::detail::js_exception_from_current(ctx);
  }
}

}  // namespace NodeCompat::Qjs
