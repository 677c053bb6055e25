/*
 * Implements the immutable script class that holds an IP address, a port and a flow label. Scripts
 * get an object either from the constructor, which validates an options object, or from the static
 * parse, which reads a text. Both end in new_socket_address_object, which attaches a heap copy of
 * the data that the finalizer later frees. The getters and toJSON read that data back through
 * receiver. The class id is kept per thread and has to be registered before an object is made, so
 * the functions that create the constructor or an object register first.
 */
#include "nodecompat/net/socket_address.h"

#include <string>
#include <utility>

#include "engine/class_registration.h"
#include "nodecompat/net/net_address_api.h"
#include "nodecompat/net/net_address_arguments.h"

namespace NodeCompat::Qjs {

namespace {

// The IPv6 flow label is a 20-bit field, so its largest value is 2^20 - 1.
constexpr uint32_t kMaxFlowLabel = 1048575;

// Zero means the class is not registered on this thread yet; socket_address_of relies on that.
thread_local JSClassID socket_address_class_id = 0;

// Frees the data new_socket_address_object attached. An object without data yields null, and
// deleting null does nothing.
void socket_address_finalizer(JSRuntime*, JSValueConst value) {
  delete static_cast<SocketAddressData*>(JS_GetOpaque(value, socket_address_class_id));
}

// The reference points into the object's own data, so it is valid only while this_val is alive.
const SocketAddressData& receiver(JSContext* ctx, JSValueConst this_val) {
  auto* data = static_cast<const SocketAddressData*>(JS_GetOpaque2(ctx, this_val, socket_address_class_id));
  if (!data) throw qjs::exception(ctx);  // the engine's class check error
  return *data;
}

JSValue text_value(JSContext* ctx, const std::string& text) { return JS_NewStringLen(ctx, text.data(), text.size()); }

// A decimal port text: digits only, at most 65535.
std::optional<uint16_t> parse_port_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checking after every digit keeps the value from overflowing however long the text is:
    // "65536" reaches 6553, then 65536, and is refused. Leading zeros pass, so "0080" gives 80.
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// ---- members ----------------------------------------------------------------------------

enum Field { kAddress, kPort, kFamily, kFlowLabel };

JSValue field_value(JSContext* ctx, const SocketAddressData& data, Field field) {
  switch (field) {
    case kAddress: return text_value(ctx, data.address.text);
    case kPort: return JS_NewInt32(ctx, data.port);
    case kFamily: return JS_NewString(ctx, data.address.family == 4 ? "ipv4" : "ipv6");
    case kFlowLabel: return JS_NewUint32(ctx, data.flowlabel);
  }
  return JS_UNDEFINED;
}

// The field is a template argument, so every property gets its own plain function. Errors are
// caught here because a C++ exception must not pass through the engine's C frames.
template <Field F>
JSValue field_getter(JSContext* ctx, JSValueConst this_val) {
  try {
    return field_value(ctx, receiver(ctx, this_val), F);
  } catch (...) {
    return qjs::detail::js_exception_from_current(ctx);
  }
}

JSValue to_json(JSContext* ctx, JSValueConst this_val, int, JSValueConst*) {
  const SocketAddressData& data = receiver(ctx, this_val);
  qjs::Value out = qjs::Value::checked(ctx, JS_NewObject(ctx));
  for (auto [name, field] : {std::pair{"address", kAddress}, std::pair{"port", kPort}, std::pair{"family", kFamily},
                             std::pair{"flowlabel", kFlowLabel}}) {
    // JS_SetPropertyStr takes over the value even when it fails, so only `out` is left to release
    // on a throw.
    if (JS_SetPropertyStr(ctx, out.get(), name, field_value(ctx, data, field)) < 0) throw qjs::exception(ctx);
  }
  return out.release();
}

// ---- constructor and statics ------------------------------------------------------------

qjs::Value option(JSContext* ctx, JSValueConst options, const char* name) {
  return qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, options, name));
}

uint32_t read_flow_label(JSContext* ctx, JSValueConst value) {
  // The type is checked before the conversion, so a string such as "5" is refused instead of being
  // converted.
  if (!JS_IsNumber(value)) throw_invalid_arg_type(ctx, "The \"options.flowlabel\" property must be of type number");
  double number = 0;
  if (JS_ToFloat64(ctx, &number, value) < 0) throw qjs::exception(ctx);
  if (!is_integral(number)) {
    throw_out_of_range(ctx, "The value of \"options.flowlabel\" is out of range. It must be an integer");
  }
  // With whole numbers assured above, this check makes the cast below well defined: 1048575 passes
  // and 1048576 throws.
  if (number < 0 || number > kMaxFlowLabel) {
    throw_out_of_range(ctx, "The value of \"options.flowlabel\" is out of range. It must be >= 0 and <= 1048575");
  }
  return static_cast<uint32_t>(number);
}

JSValue construct(JSContext* ctx, JSValueConst new_target, int argc, JSValueConst* argv) {
  const JSValueConst options = argc > 0 ? argv[0] : JS_UNDEFINED;
  const bool defaults = JS_IsUndefined(options);
  if (!defaults && !JS_IsObject(options)) {
    throw_invalid_arg_type(ctx, "The \"options\" argument must be of type object");
  }
  // The family is settled first because it picks the default address and is what the address text
  // is parsed against.
  int32_t family = 4;
  if (!defaults) {
    qjs::Value value = option(ctx, options, "family");
    if (!value.isUndefined()) family = read_family_value(ctx, value.get(), "options.family", ValueRole::Property);
  }
  std::string address = family == 4 ? "127.0.0.1" : "::";
  uint16_t port = 0;
  uint32_t flowlabel = 0;
  if (!defaults) {
    qjs::Value value = option(ctx, options, "address");
    if (value.isString()) {
      address = string_value(ctx, value.get());
    } else if (!value.isUndefined()) {
      throw_invalid_arg_type(ctx, "The \"options.address\" property must be of type string");
    }
    value = option(ctx, options, "port");
    if (!value.isUndefined()) port = read_port_value(ctx, value.get(), "options.port");
    value = option(ctx, options, "flowlabel");
    if (!value.isUndefined()) flowlabel = read_flow_label(ctx, value.get());
  }
  std::optional<IpAddress> parsed = parse_ip_address(address, family);
  if (!parsed) throw_invalid_address(ctx);
  qjs::Value proto = new_target_prototype(ctx, new_target);
  // A flow label given for IPv4 is still validated above, then dropped, which keeps the rule that
  // IPv4 data carries 0.
  SocketAddressData data{std::move(*parsed), port, family == 4 ? 0 : flowlabel};
  return new_socket_address_object(ctx, std::move(data), proto.get());
}

JSValue is_socket_address(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return JS_NewBool(ctx, argc > 0 && socket_address_of(argv[0]) != nullptr);
}

// Text that does not parse gives undefined; a missing or non-string argument throws instead.
JSValue parse(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 1 || !JS_IsString(argv[0])) throw_invalid_arg_type(ctx, "The \"input\" argument must be of type string");
  std::optional<SocketAddressData> data = parse_socket_address_text(string_value(ctx, argv[0]));
  if (!data) return JS_UNDEFINED;
  return new_socket_address_object(ctx, std::move(*data), JS_UNDEFINED);
}

// The null setters make the properties read-only.
const JSCFunctionListEntry kMembers[] = {
    JS_CGETSET_DEF("address", field_getter<kAddress>, nullptr),
    JS_CGETSET_DEF("port", field_getter<kPort>, nullptr),
    JS_CGETSET_DEF("family", field_getter<kFamily>, nullptr),
    JS_CGETSET_DEF("flowlabel", field_getter<kFlowLabel>, nullptr),
    JS_CFUNC_DEF("toJSON", 0, address_native<to_json>),
};

const JSCFunctionListEntry kStatics[] = {
    JS_CFUNC_DEF("isSocketAddress", 1, address_native<is_socket_address>),
    JS_CFUNC_DEF("parse", 1, address_native<parse>),
};

}  // namespace

std::optional<SocketAddressData> parse_socket_address_text(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::optional<std::string_view> port_text;
  int32_t family = 4;
  if (text.front() == '[') {
    // For "[::1]:443" the bracket is at index 4, so the host is the three characters "::1" and the
    // rest is ":443". "[::1]:" and "[::1]x" are refused.
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    family = 6;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || rest.size() < 2) return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
      host = text;
    } else {
      // A second colon outside brackets means a bare IPv6 address, which is refused: "::1" has to
      // be written "[::1]".
      if (text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
      host = text.substr(0, colon);
      port_text = text.substr(colon + 1);
      if (port_text->empty()) return std::nullopt;
    }
  }
  uint16_t port = 0;
  if (port_text) {
    std::optional<uint16_t> parsed = parse_port_text(*port_text);
    if (!parsed) return std::nullopt;
    // The text is read as the authority of an http URL, whose default port is dropped.
    port = *parsed == 80 ? 0 : *parsed;
  }
  // A zone suffix such as "%eth0" is refused before the address parser sees it.
  if (host.find('%') != std::string_view::npos) return std::nullopt;
  std::optional<IpAddress> address = parse_ip_address(host, family);
  // The numeric notation is a fallback for unbracketed hosts the ordinary parse refused.
  if (!address && family == 4) address = parse_ipv4_number_form(host);
  if (!address) return std::nullopt;
  return SocketAddressData{std::move(*address), port, 0};
}

void ensure_socket_address_class(JSContext* ctx) {
  qjs::register_runtime_class(ctx, socket_address_class_id, "SocketAddress", &socket_address_finalizer);
}

qjs::Value socket_address_constructor(JSContext* ctx) {
  register_net_address_classes(ctx);
  return address_class_constructor(ctx, socket_address_class_id, "SocketAddress", address_native<construct>, kMembers,
                                   static_cast<int>(std::size(kMembers)), kStatics,
                                   static_cast<int>(std::size(kStatics)));
}

// Reports failure by returning the exception marker, so a registration error thrown in C++ is
// converted here.
JSValue new_socket_address_object(JSContext* ctx, SocketAddressData data, JSValueConst proto) {
  try {
    register_net_address_classes(ctx);
  } catch (...) {
    return qjs::detail::js_exception_from_current(ctx);
  }
  JSValue object = new_address_object(ctx, socket_address_class_id, proto);
  if (JS_IsException(object)) return object;
  // From here on the finalizer owns the data.
  JS_SetOpaque(object, new SocketAddressData(std::move(data)));
  return object;
}

const SocketAddressData* socket_address_of(JSValueConst value) {
  // With no class registered on this thread no value can be of it, so the engine is not asked with
  // an unset id.
  if (socket_address_class_id == 0) return nullptr;
  return static_cast<const SocketAddressData*>(JS_GetOpaque(value, socket_address_class_id));
}

}  // namespace NodeCompat::Qjs
