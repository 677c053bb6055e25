/*
 * Gives scripts the address checks, the family-selection defaults and the two address classes, and
 * gives native code the same defaults through plain getters. Each native function is exported
 * through address_native, so a C++ exception thrown while checking arguments reaches the script as
 * an engine exception. The setters validate first and store last, which means a rejected call
 * leaves the old default in place. Those defaults live in two process-wide atomics, so a change
 * made in one context is seen by the others.
 */
#include "nodecompat/net/net_address_api.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "nodecompat/net/block_list.h"
#include "nodecompat/net/ip_address.h"
#include "nodecompat/net/net_address_arguments.h"
#include "nodecompat/net/socket_address.h"

namespace NodeCompat::Qjs {

namespace {

// Process-wide, shared by every context and worker thread; each read and write is whole.
std::atomic<bool> g_auto_select_family{true};
// The two settings are separate atomics accessed with relaxed order. No other data is published
// through them, and a reader may see one changed before the other.
std::atomic<int32_t> g_auto_select_family_attempt_timeout{250};

// Shorter attempt timeouts are raised to this.
constexpr int32_t kMinAttemptTimeout = 10;

// The family of `value` as an address text under `family` (0 either), 0 when it is none.
int32_t address_family(JSContext* ctx, int argc, JSValueConst* argv, int32_t family) {
  // A value that is not a string is answered with 0 without being converted, so no script-defined
  // toString runs and isIP(5) is 0 rather than an error.
  if (argc < 1 || !JS_IsString(argv[0])) return 0;
  const std::optional<IpAddress> parsed = parse_ip_address(string_value(ctx, argv[0]), family);
  return parsed ? parsed->family : 0;
}

JSValue is_ip(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return JS_NewInt32(ctx, address_family(ctx, argc, argv, 0));
}

JSValue is_ipv4(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return JS_NewBool(ctx, address_family(ctx, argc, argv, 4) != 0);
}

JSValue is_ipv6(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return JS_NewBool(ctx, address_family(ctx, argc, argv, 6) != 0);
}

JSValue get_auto_select_family(JSContext* ctx, JSValueConst, int, JSValueConst*) {
  return JS_NewBool(ctx, default_auto_select_family());
}

JSValue set_auto_select_family(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  // Truthy values such as 1 or "yes" are refused, so the JS_ToBool below only ever sees a real
  // boolean.
  if (argc < 1 || !JS_IsBool(argv[0])) throw_invalid_arg_type(ctx, "The \"value\" argument must be of type boolean");
  g_auto_select_family.store(JS_ToBool(ctx, argv[0]), std::memory_order_relaxed);
  return JS_UNDEFINED;
}

JSValue get_attempt_timeout(JSContext* ctx, JSValueConst, int, JSValueConst*) {
  return JS_NewInt32(ctx, default_auto_select_family_attempt_timeout());
}

JSValue set_attempt_timeout(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 1 || !JS_IsNumber(argv[0])) throw_invalid_arg_type(ctx, "The \"value\" argument must be of type number");
  double value = 0;
  if (JS_ToFloat64(ctx, &value, argv[0]) < 0) throw qjs::exception(ctx);
  // NaN and the infinities count as non-integers and stop here. Together with the range check
  // below, this must come before the cast, since converting a double that does not fit int32_t is
  // undefined.
  if (!is_integral(value)) throw_out_of_range(ctx, "The value of \"value\" is out of range. It must be an integer");
  if (value < 1 || value > std::numeric_limits<int32_t>::max()) {
    throw_out_of_range(ctx, "The value of \"value\" is out of range. It must be >= 1 && <= 2147483647");
  }
  // The raising to the minimum is silent and comes after the range check: 0 throws, 1 is stored as
  // 10 and 300 stays 300. The getter then reports the stored number, not the one given.
  g_auto_select_family_attempt_timeout.store(std::max(static_cast<int32_t>(value), kMinAttemptTimeout),
                                             std::memory_order_relaxed);
  return JS_UNDEFINED;
}

void assign(JSContext* ctx, JSValueConst exports, const char* name, JSValue value) {
  // JS_SetPropertyStr takes over the reference to `value` even when it fails, so nothing is freed
  // here and callers must pass a reference they own. Testing for the exception marker first lets
  // callers hand in the result of a creating call unchecked.
  if (JS_IsException(value) || JS_SetPropertyStr(ctx, exports, name, value) < 0) throw qjs::exception(ctx);
}

void assign_function(JSContext* ctx, JSValueConst exports, const char* name, JSCFunction* function, int length) {
  assign(ctx, exports, name, JS_NewCFunction(ctx, function, name, length));
}

}  // namespace

void register_net_address_classes(JSContext* ctx) {
  ensure_socket_address_class(ctx);
  ensure_block_list_class(ctx);
}

void install_net_address_api(JSContext* ctx, JSValueConst exports) {
  assign_function(ctx, exports, "isIP", address_native<is_ip>, 1);
  assign_function(ctx, exports, "isIPv4", address_native<is_ipv4>, 1);
  assign_function(ctx, exports, "isIPv6", address_native<is_ipv6>, 1);
  assign_function(ctx, exports, "getDefaultAutoSelectFamily", address_native<get_auto_select_family>, 0);
  assign_function(ctx, exports, "setDefaultAutoSelectFamily", address_native<set_auto_select_family>, 1);
  assign_function(ctx, exports, "getDefaultAutoSelectFamilyAttemptTimeout", address_native<get_attempt_timeout>, 0);
  assign_function(ctx, exports, "setDefaultAutoSelectFamilyAttemptTimeout", address_native<set_attempt_timeout>, 1);
  // release() gives up the wrapper's reference because assign consumes it; keeping it as well
  // would free the constructor twice.
  assign(ctx, exports, "SocketAddress", socket_address_constructor(ctx).release());
  assign(ctx, exports, "BlockList", block_list_constructor(ctx).release());
}

bool default_auto_select_family() { return g_auto_select_family.load(std::memory_order_relaxed); }

int32_t default_auto_select_family_attempt_timeout() {
  return g_auto_select_family_attempt_timeout.load(std::memory_order_relaxed);
}

}  // namespace NodeCompat::Qjs
