/*
 * Implements the JavaScript BlockList class, a list of address, range and subnet rules against
 * which an IP address is checked. Each object owns a vector of rules through its opaque pointer,
 * and the members reach it through receiver. The adding members turn their arguments into
 * IpAddress values and append one rule, so the vector runs from oldest to newest; toJSON and
 * fromJSON use the reverse order. Both check and the native block_list_check end in
 * any_rule_matches. The class must be registered on the thread before an object can be made, which
 * construct and block_list_constructor see to first.
 */
#include "nodecompat/net/block_list.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "nodecompat/core/ascii_case.h"
#include "engine/class_registration.h"
#include "nodecompat/net/net_address_api.h"
#include "nodecompat/net/net_address_arguments.h"
#include "nodecompat/net/socket_address.h"

namespace NodeCompat::Qjs {

namespace {

using BlockListRules = std::vector<BlockListRule>;

// An array claiming more elements than this reserves no more up front: its elements
// still have to be read one by one, and a sparse array fails at its first hole.
constexpr int64_t kFromJsonReserveLimit = 4096;

constexpr const char* kDataTypeMessage = "The \"data\" argument must be of type string or string[]";

// Zero stands for a class not yet registered on this thread; block_list_rules_of relies on that to
// answer null.
thread_local JSClassID block_list_class_id = 0;

void block_list_finalizer(JSRuntime*, JSValueConst value) {
  delete static_cast<BlockListRules*>(JS_GetOpaque(value, block_list_class_id));
}

// The reference points into the object's own vector and holds as long as the object lives. A
// receiver of another class leaves the engine's TypeError pending, which is carried on as a C++
// exception; the members that use this are therefore entered through address_native.
BlockListRules& receiver(JSContext* ctx, JSValueConst this_val) {
  auto* rules = static_cast<BlockListRules*>(JS_GetOpaque2(ctx, this_val, block_list_class_id));
  if (!rules) throw qjs::exception(ctx);  // the engine's class check error
  return *rules;
}

// A family argument: the given value, or "ipv4" when the caller passed fewer arguments.
struct FamilyArgument {
  int argc;
  JSValueConst* argv;
  int index;

  // Reading is put off until an address turns out to be a string. In addRange with two
  // SocketAddress objects, the family argument is never looked at.
  int32_t read(JSContext* ctx) const {
    if (index >= argc) return 4;
    return read_family_value(ctx, argv[index], "family", ValueRole::Argument);
  }
};

IpAddress read_address_argument(JSContext* ctx, JSValueConst value, const FamilyArgument& family,
                                std::string_view name) {
  // A SocketAddress brings its own family, so it wins over the family argument. For other values
  // the type check comes before the family is read, so a wrong address type is reported ahead of a
  // bad family.
  if (const SocketAddressData* given = socket_address_of(value)) return given->address;
  if (!JS_IsString(value)) {
    throw_invalid_arg_type(ctx, "The \"" + std::string(name) + "\" argument must be of type string");
  }
  const int32_t wanted = family.read(ctx);
  std::optional<IpAddress> parsed = parse_ip_address(string_value(ctx, value), wanted);
  if (!parsed) throw_invalid_address(ctx);
  return std::move(*parsed);
}

// A missing argument becomes undefined, which then fails the string check in read_address_argument
// with the usual type error.
JSValueConst arg(int argc, JSValueConst* argv, int i) { return i < argc ? argv[i] : JS_UNDEFINED; }

// Rules are tried from the oldest on until one matches, so the cost grows with the list. An empty
// list matches nothing.
bool any_rule_matches(const BlockListRules& rules, const IpAddress& address) {
  return std::any_of(rules.begin(), rules.end(),
                     [&address](const BlockListRule& rule) { return rule_matches(rule, address); });
}

// ---- members ----------------------------------------------------------------------------

JSValue add_address(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  BlockListRules& rules = receiver(ctx, this_val);
  IpAddress address = read_address_argument(ctx, arg(argc, argv, 0), {argc, argv, 1}, "address");
  // Copied out before the address is moved into the rule. The end address and prefix of an Address
  // rule are left empty and zero.
  const int32_t family = address.family;
  rules.push_back({BlockListRuleKind::Address, family, std::move(address), {}, 0});
  return JS_UNDEFINED;
}

JSValue add_range(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  BlockListRules& rules = receiver(ctx, this_val);
  const FamilyArgument family{argc, argv, 2};
  IpAddress start = read_address_argument(ctx, arg(argc, argv, 0), family, "start");
  IpAddress end = read_address_argument(ctx, arg(argc, argv, 1), family, "end");
  // Both strings are parsed under the same family argument, so a mismatch comes from passing a
  // SocketAddress. The families have to agree before the byte comparison below means anything.
  if (start.family != end.family) {
    throw_invalid_arg_value(ctx, "The argument 'start' must use the same address family as end");
  }
  if (compare_ip_bytes(start, end) > 0) throw_invalid_arg_value(ctx, "The argument 'start' must come before end");
  const int32_t rule_family = start.family;
  rules.push_back({BlockListRuleKind::Range, rule_family, std::move(start), std::move(end), 0});
  return JS_UNDEFINED;
}

JSValue add_subnet(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  BlockListRules& rules = receiver(ctx, this_val);
  // The prefix sits at index 1, so the family is the third argument here, as in addRange.
  IpAddress network = read_address_argument(ctx, arg(argc, argv, 0), {argc, argv, 2}, "network");
  if (argc < 2) throw_invalid_arg_type(ctx, "The \"prefix\" argument must be of type number");
  // The prefix is checked against the family of the parsed network, not the family argument,
  // because a SocketAddress network may differ from that argument.
  const int32_t prefix = read_prefix_argument(ctx, argv[1], network.family);
  const int32_t family = network.family;
  rules.push_back({BlockListRuleKind::Subnet, family, std::move(network), {}, prefix});
  return JS_UNDEFINED;
}

// Wrong argument types throw, but an unknown family or a string that does not parse gives false,
// unlike in the adding members, which throw for an invalid address.
JSValue check(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  const BlockListRules& rules = receiver(ctx, this_val);
  if (argc > 0) {
    if (const SocketAddressData* given = socket_address_of(argv[0])) {
      return JS_NewBool(ctx, any_rule_matches(rules, given->address));
    }
  }
  if (argc < 1 || !JS_IsString(argv[0])) throw_invalid_arg_type(ctx, "The \"address\" argument must be of type string");
  std::string family = "ipv4";
  if (argc > 1) {
    if (!JS_IsString(argv[1])) throw_invalid_arg_type(ctx, "The \"family\" argument must be of type string");
    family = string_value(ctx, argv[1]);
    to_lower_ascii(family);
  }
  // The name was lowercased above, so "IPv6" gives 6. A name such as "ipx" gives 0 and ends in
  // false before the address is parsed.
  const int32_t wanted = family == "ipv4" ? 4 : family == "ipv6" ? 6 : 0;
  if (wanted == 0) return JS_FALSE;
  std::optional<IpAddress> address = parse_ip_address(string_value(ctx, argv[0]), wanted);
  return JS_NewBool(ctx, address && any_rule_matches(rules, *address));
}

// Newest rule first.
JSValue to_json(JSContext* ctx, JSValueConst this_val, int, JSValueConst*) {
  const BlockListRules& rules = receiver(ctx, this_val);
  qjs::Value array = qjs::Value::checked(ctx, JS_NewArray(ctx));
  uint32_t index = 0;
  for (auto rule = rules.rbegin(); rule != rules.rend(); ++rule) {
    const std::string text = format_block_list_rule(*rule);
    if (JS_SetPropertyUint32(ctx, array.get(), index++, JS_NewStringLen(ctx, text.data(), text.size())) < 0) {
      throw qjs::exception(ctx);
    }
  }
  // Gives the reference to the caller; without the release, the wrapper would free the array on
  // return.
  return array.release();
}

// Builds a new array at each read, so script that changes the result does not change the list.
JSValue rules_getter(JSContext* ctx, JSValueConst this_val) {
  return address_native<to_json>(ctx, this_val, 0, nullptr);
}

// The first three cases end in a throw and do not fall into the next one. Only NotARule reaches
// the last line, which quotes the rejected text.
[[noreturn]] void throw_rule_failure(JSContext* ctx, BlockListRuleFailure failure, const std::string& text) {
  switch (failure) {
    case BlockListRuleFailure::AddressRejected: throw_invalid_address(ctx);
    case BlockListRuleFailure::StartAfterEnd: throw_invalid_arg_value(ctx, "The argument 'start' must come before end");
    case BlockListRuleFailure::PrefixTooLarge: throw_out_of_range(ctx, "The value of \"prefix\" is out of range");
    case BlockListRuleFailure::NotARule: break;
  }
  throw_invalid_arg_value(ctx, "The argument 'data' contains an invalid BlockList rule: " + text);
}

// Accepts an array of rule texts or a JSON string holding one; a JSON string that parses to
// something else is refused by the array check. New rules are added to those already there. If
// toJSON gave C, B, A, they are parsed in that order and appended as A, B, C, so a list filled
// from it gives C, B, A again.
JSValue from_json(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  BlockListRules& rules = receiver(ctx, this_val);
  if (argc < 1) throw_invalid_arg_type(ctx, kDataTypeMessage);
  qjs::Value data = qjs::Value::dup(ctx, argv[0]);
  if (data.isString()) {
    const std::string json = string_value(ctx, argv[0]);
    data = qjs::Value::checked(ctx, JS_ParseJSON(ctx, json.c_str(), json.size(), "<BlockList.fromJSON>"));
  }
  if (!JS_IsArray(data.get())) throw_invalid_arg_type(ctx, kDataTypeMessage);
  int64_t length = 0;
  if (JS_GetLength(ctx, data.get(), &length) < 0) throw qjs::exception(ctx);
  // Rules are collected here first, so a bad element halfway through throws before the object's
  // own list has changed. It also keeps script run by an element's getter from seeing a
  // half-loaded list.
  BlockListRules parsed;
  parsed.reserve(static_cast<size_t>(std::clamp<int64_t>(length, 0, kFromJsonReserveLimit)));
  for (int64_t i = 0; i < length; ++i) {
    qjs::Value element = qjs::Value::checked(ctx, JS_GetPropertyInt64(ctx, data.get(), i));
    if (!element.isString()) throw_invalid_arg_type(ctx, kDataTypeMessage);
    const std::string text = string_value(ctx, element.get());
    auto rule = parse_block_list_rule(text);
    if (auto* failure = std::get_if<BlockListRuleFailure>(&rule)) throw_rule_failure(ctx, *failure, text);
    parsed.push_back(std::move(std::get<BlockListRule>(rule)));
  }
  // The texts list the newest rule first, so the last one is the oldest.
  rules.insert(rules.end(), std::make_move_iterator(parsed.rbegin()), std::make_move_iterator(parsed.rend()));
  return JS_UNDEFINED;
}

JSValue construct(JSContext* ctx, JSValueConst new_target, int, JSValueConst*) {
  // Registration comes first because the class id is needed to create the object. The prototype is
  // taken from new_target, so subclasses get their own.
  register_net_address_classes(ctx);
  qjs::Value proto = new_target_prototype(ctx, new_target);
  JSValue object = new_address_object(ctx, block_list_class_id, proto.get());
  if (JS_IsException(object)) return object;
  // The vector is allocated only after the object exists, so the failure return above has nothing
  // to free. From here the finalizer owns it.
  JS_SetOpaque(object, new BlockListRules());
  return object;
}

// Answers false for a missing argument or a value of another class, without throwing.
JSValue is_block_list(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return JS_NewBool(ctx, argc > 0 && block_list_rules_of(argv[0]) != nullptr);
}

const JSCFunctionListEntry kMembers[] = {
    JS_CFUNC_DEF("addAddress", 1, address_native<add_address>),
    JS_CFUNC_DEF("addRange", 2, address_native<add_range>),
    JS_CFUNC_DEF("addSubnet", 2, address_native<add_subnet>),
    JS_CFUNC_DEF("check", 1, address_native<check>),
    JS_CFUNC_DEF("toJSON", 0, address_native<to_json>),
    JS_CFUNC_DEF("fromJSON", 1, address_native<from_json>),
    JS_CGETSET_DEF("rules", rules_getter, nullptr),
};

const JSCFunctionListEntry kStatics[] = {
    JS_CFUNC_DEF("isBlockList", 1, address_native<is_block_list>),
};

}  // namespace

void ensure_block_list_class(JSContext* ctx) {
  qjs::register_runtime_class(ctx, block_list_class_id, "BlockList", &block_list_finalizer);
}

qjs::Value block_list_constructor(JSContext* ctx) {
  register_net_address_classes(ctx);
  // The counts are taken from the tables with std::size, so a member added to kMembers or kStatics
  // needs no change here.
  return address_class_constructor(ctx, block_list_class_id, "BlockList", address_native<construct>, kMembers,
                                   static_cast<int>(std::size(kMembers)), kStatics,
                                   static_cast<int>(std::size(kStatics)));
}

// The pointer is borrowed: it is valid only while the object is alive. JS_GetOpaque compares the
// class id and yields null for other values without raising a script error.
const std::vector<BlockListRule>* block_list_rules_of(JSValueConst value) {
  if (block_list_class_id == 0) return nullptr;
  return static_cast<const BlockListRules*>(JS_GetOpaque(value, block_list_class_id));
}

// The result says whether the check could be made, and the answer itself goes into blocked. On
// false, blocked is not written, so the caller must not read it as "not blocked". The address is
// taken by length and needs no terminating zero.
bool block_list_check(JSContext* ctx, JSValueConst value, const char* address, size_t length, int family,
                      bool& blocked) {
  if (!ctx || (!address && length > 0)) return false;
  const BlockListRules* rules = block_list_rules_of(value);
  if (!rules) return false;
  std::optional<IpAddress> parsed = parse_ip_address(std::string_view(address ? address : "", length), family);
  if (!parsed) return false;
  blocked = any_rule_matches(*rules, *parsed);
  return true;
}

}  // namespace NodeCompat::Qjs
