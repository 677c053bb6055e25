/*
 * Builds the script-visible `os` object from the platform layer's queries. Most properties are
 * functions that ask the platform again on each call, while the line ending, the null device and
 * the constant tables are read once, when the object is built. Structured results (processors,
 * network interfaces, user) pass through helpers that copy C++ records into new script objects.
 * Failures travel one way: an exception is first made pending in the JSContext, then
 * qjs::exception is thrown to unwind the C++ frames.
 */
#include "nodecompat/process/os_module.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/os/cpu_info.h"
#include "platform/os/network_interfaces.h"
#include "platform/os/os_info.h"
#include "platform/process/system_names.h"
#include "engine/qjs.h"

namespace NodeCompat::Qjs {

namespace {

using Args = qjs::rest<qjs::Value>;

// Call this only with an exception already pending in ctx: it adds no error of its own, it only
// starts the C++ unwinding.
[[noreturn]] void throw_pending(JSContext* ctx) { throw qjs::exception(ctx); }

// A new array of make(item) for each item, in order.
template <typename T, typename F>
qjs::Value array_of(qjs::Context& c, const std::vector<T>& items, F&& make) {
  qjs::Value array = qjs::Value::checked(c.ctx, JS_NewArray(c.ctx));
  uint32_t index = 0;
  for (const T& item : items) {
    // JS_SetPropertyUint32 takes over the reference it is given, even when it fails, so release()
    // gives up ownership here and the element is not freed twice.
    if (JS_SetPropertyUint32(c.ctx, array.get(), index++, make(item).release()) < 0) throw_pending(c.ctx);
  }
  return array;
}

qjs::Value make_cpus_array(qjs::Context& c, const std::vector<CpuInfo>& cpus) {
  return array_of(c, cpus, [&c](const CpuInfo& cpu) {
    qjs::Value entry = c.newObject();
    entry.set("model", cpu.model);
    entry.set("speed", cpu.speed);
    qjs::Value times = c.newObject();
    times.set("user", cpu.user);
    times.set("nice", cpu.nice);
    times.set("sys", cpu.sys);
    times.set("idle", cpu.idle);
    times.set("irq", cpu.irq);
    entry.set("times", times);
    return entry;
  });
}

qjs::Value make_network_interfaces_object(qjs::Context& c, const std::vector<NetworkInterfaceInfo>& interfaces) {
  qjs::Value out = c.newObject();
  for (const NetworkInterfaceInfo& info : interfaces) {
    // An interface without a name has no key to stand under, and one without addresses is left out
    // instead of appearing with an empty list.
    if (info.name.empty() || info.addresses.empty()) continue;
    qjs::Value list = array_of(c, info.addresses, [&c](const NetworkInterfaceAddress& a) {
      qjs::Value entry = c.newObject();
      entry.set("address", a.address);
      entry.set("netmask", a.netmask);
      entry.set("family", a.family);
      entry.set("mac", a.mac);
      entry.set("internal", a.internal);
      entry.set("cidr", a.cidr);
      return entry;
    });
    // A later interface of the same name replaces an earlier one.
    out.set(info.name.c_str(), list);
  }
  return out;
}

qjs::Value make_user_info_object(qjs::Context& c, const UserInfo& user) {
  qjs::Value out = c.newObject();
  out.set("username", user.username);
  out.set("uid", user.uid);
  out.set("gid", user.gid);
  // An empty shell text reaches the script as null, so the property is present either way.
  out.set("shell", user.shell.empty() ? qjs::Value(c.ctx, JS_NULL) : c.newValue(user.shell));
  out.set("homedir", user.homedir);
  return out;
}

// Turns a table of named rows into an object. The member to read is chosen at compile time:
// `number` when the row type has one, otherwise `value`, so one template serves differently shaped
// tables.
template <typename Row>
qjs::Value table_object(qjs::Context& c, std::span<const Row> rows) {
  qjs::Value out = c.newObject();
  for (const Row& row : rows) {
    if constexpr (requires { row.number; }) {
      out.set(row.name, row.number);
    } else {
      out.set(row.name, row.value);
    }
  }
  return out;
}

qjs::Value get_priority(qjs::Context& c, const Args& args) {
  int32_t pid = 0;
  // A missing or undefined pid stays 0. Other values go through ToInt32, which fails only when the
  // conversion throws, as for a Symbol; null converts to 0.
  if (!args.empty() && !args[0].isUndefined() && JS_ToInt32(c.ctx, &pid, args[0].get()) < 0) {
    // The conversion's own exception is taken out and freed, so the script sees the TypeError
    // below in its place.
    JS_FreeValue(c.ctx, JS_GetException(c.ctx));
    JS_ThrowTypeError(c.ctx, "pid must be an integer");
    throw_pending(c.ctx);
  }
  std::error_code ec;
  const int32_t priority = os_get_priority(pid, ec);
  if (ec) throw_os_system_error(c.ctx, "getpriority", ec);
  return c.newValue(priority);
}

qjs::Value set_priority(qjs::Context& c, const Args& args) {
  if (args.empty()) {
    JS_ThrowTypeError(c.ctx, "priority is required");
    throw_pending(c.ctx);
  }
  // The argument count decides the meaning: setPriority(5) is priority 5 for pid 0,
  // setPriority(1234, 5) is priority 5 for pid 1234. An explicit undefined still counts, so
  // (undefined, 5) also converts to pid 0.
  const bool with_pid = args.size() >= 2;
  int32_t pid = 0;
  int32_t priority = 0;
  // Unlike in get_priority, a failed conversion passes its own exception on to the script.
  if (with_pid && JS_ToInt32(c.ctx, &pid, args[0].get()) < 0) throw_pending(c.ctx);
  if (JS_ToInt32(c.ctx, &priority, args[with_pid ? 1 : 0].get()) < 0) throw_pending(c.ctx);
  std::error_code ec;
  if (!os_set_priority(pid, priority, ec)) throw_os_system_error(c.ctx, "setpriority", ec);
  return qjs::Value(c.ctx, JS_NULL);
}

// Registers a function under the same property name and function name, with a script-visible
// length of 0.
template <typename F>
void fact(qjs::Context& c, const qjs::Value& module, const char* name, F&& f) {
  module.set(name, c.newFunction(std::forward<F>(f), name, 0));
}

}  // namespace

void throw_os_system_error(JSContext* ctx, const char* syscall, const std::error_code& ec) {
  const std::string message = "A system error occurred: " + ec.message();
  JSValue error = JS_NewError(ctx);
  if (JS_IsException(error)) throw_pending(ctx);
  // The portable condition is compared, not the raw number. With a system category EINVAL gives
  // ERR_OUT_OF_RANGE, while ESRCH gives ERR_SYSTEM_ERROR; `errno` carries the raw value in both
  // cases.
  const bool out_of_range = ec.default_error_condition() == std::errc::invalid_argument;
  JS_SetPropertyStr(ctx, error, "message", JS_NewString(ctx, message.c_str()));
  JS_SetPropertyStr(ctx, error, "code", JS_NewString(ctx, out_of_range ? "ERR_OUT_OF_RANGE" : "ERR_SYSTEM_ERROR"));
  JS_SetPropertyStr(ctx, error, "errno", JS_NewInt32(ctx, ec.value()));
  JS_SetPropertyStr(ctx, error, "syscall", JS_NewString(ctx, syscall));
  // JS_Throw takes ownership of the error object, so it must not be freed or used afterwards.
  JS_Throw(ctx, error);
  throw_pending(ctx);
}

qjs::Value build_os_module(const std::shared_ptr<qjs::Context>& context) {
  // A null context gives an empty Value, not an object, so a caller must check before setting
  // properties on it.
  if (!context) return {};
  qjs::Context& c = *context;
  qjs::Value os = c.newObject();
  fact(c, os, "platform", [] { return os_platform(); });
  fact(c, os, "arch", [] { return os_arch(); });
  fact(c, os, "type", [] { return os_type(); });
  fact(c, os, "release", [] { return os_release(); });
  fact(c, os, "hostname", [] { return os_hostname(); });
  // The cast to double makes this and the two memory sizes ordinary script numbers, exact for
  // whole values up to 2^53.
  fact(c, os, "uptime", [] { return static_cast<double>(os_uptime()); });
  fact(c, os, "totalmem", [] { return static_cast<double>(os_total_memory()); });
  fact(c, os, "freemem", [] { return static_cast<double>(os_free_memory()); });
  fact(c, os, "loadavg", [] { return os_loadavg(); });
  // The lambda takes the context as a parameter instead of capturing `c`, so the stored function
  // holds no reference to this call's local state.
  fact(c, os, "cpus", [](qjs::Context& cx) { return make_cpus_array(cx, collect_cpu_infos()); });
  fact(c, os, "networkInterfaces",
       [](qjs::Context& cx) { return make_network_interfaces_object(cx, collect_network_interfaces()); });
  os.set("EOL", os_eol());
  fact(c, os, "homedir", [] { return os_homedir(); });
  fact(c, os, "tmpdir", [] { return os_tmpdir(); });
  fact(c, os, "endianness", [] { return os_endianness(); });
  fact(c, os, "availableParallelism", [] { return available_parallelism(); });
  fact(c, os, "machine", [] { return os_machine(); });
  os.set("devNull", os_dev_null());
  fact(c, os, "userInfo", [](qjs::Context& cx, Args) { return make_user_info_object(cx, collect_user_info()); });
  fact(c, os, "getPriority", &get_priority);
  // Registered directly because `fact` would report a length of 0 where this function declares two
  // parameters.
  os.set("setPriority", c.newFunction(&set_priority, "setPriority", 2));
  qjs::Value constants = c.newObject();
  constants.set("priority", table_object(c, priority_table()));
  constants.set("signals", table_object(c, signal_table()));
  constants.set("errno", table_object(c, errno_constants()));
  os.set("constants", constants);
  return os;
}

}  // namespace NodeCompat::Qjs
