/*
 * Installs the functions of the `app` script module. Most return a constant or ask the
 * configuration or locale code when called. getLogRing converts its optional arguments, brings
 * them into the ring's range, takes one slice and copies it into script objects.
 */
#include "modules/desktop/app_module.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config_mgr.h"
#include "diagnostics/log_ring_sink.h"
#include "engine/qjs.h"
#include "platform/locale/ui_languages.h"

namespace AppModule {

uint64_t log_ring_since(double since) {
  // NaN fails the comparison and so counts as 0, like negative values.
  if (!(since > 0)) return 0;
  // The constant is 2^64, one more than uint64_t can hold. Casting such a double would be
  // undefined, so it saturates instead.
  if (since >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(since);
}

// Fractions are cut, so 2.9 gives 2 and 0.5 gives 0. Zero, negatives, NaN and values from the
// capacity upwards give the capacity.
uint64_t log_ring_max(double max) {
  if (max > 0 && max < static_cast<double>(LogRingSink::kCapacity)) return static_cast<uint64_t>(max);
  return LogRingSink::kCapacity;
}

namespace {

// A present argument that is not undefined, converted with the engine's number conversion
// (a throwing conversion leaves as the script's own exception).
std::optional<double> number_argument(JSContext* ctx, const qjs::rest<qjs::Value>& args, size_t index) {
  // Null is not undefined and converts to 0, which as `max` means the full capacity.
  if (index >= args.size() || args[index].isUndefined()) return std::nullopt;
  double out = 0;
  if (JS_ToFloat64(ctx, &out, args[index].get()) < 0) throw qjs::exception(ctx);
  return out;
}

qjs::Value log_ring(qjs::Context& c, const qjs::rest<qjs::Value>& args) {
  // Both conversions come before the ring is read, so one that throws ends the call without a
  // snapshot.
  const auto since_arg = number_argument(c.ctx, args, 0);
  const auto max_arg = number_argument(c.ctx, args, 1);
  const uint64_t since = since_arg ? log_ring_since(*since_arg) : 0;
  const uint64_t max = max_arg ? log_ring_max(*max_arg) : LogRingSink::kCapacity;
  const LogRingSlice slice = LogRingSink::instance().read_since(since, max);

  qjs::Value out = c.newObject();
  // Script numbers are doubles, which hold sequence numbers exactly up to 2^53.
  out.set("nextSeq", static_cast<double>(slice.next_seq));
  qjs::Value lines = qjs::Value::checked(c.ctx, JS_NewArray(c.ctx));
  uint32_t index = 0;
  for (const LogRingRecord& record : slice.records) {
    qjs::Value line = c.newObject();
    line.set("seq", static_cast<double>(record.seq));
    line.set("level", record.level);
    line.set("time", record.time);
    line.set("text", record.text);
    // The engine takes over the value even when the call fails, hence release(): keeping ownership
    // here would free the line twice.
    if (JS_SetPropertyUint32(c.ctx, lines.get(), index++, line.release()) < 0) throw qjs::exception(c.ctx);
  }
  out.set("lines", std::move(lines));
  return out;
}

}  // namespace
}  // namespace AppModule

void install_app_module(std::shared_ptr<qjs::Context> context, const char* (*backend_name)()) {
  qjs::Context::Module& module = context->addModule("app");
  module.function("getTargetPlatform", [] { return std::string("linux"); });
  module.function("getEngineVersion", [] { return ConfigMgr::GetInstance()->GetEngineVersion(); });
  module.function("getRuntimeConfig", [] {
    // Compact, sorted keys, UTF-8 kept as is; invalid UTF-8 throws the library's error.
    return ConfigMgr::GetInstance()->GetConfig().dump();
  });
  module.function("getPreferredLocales", [] { return preferred_ui_languages(); });
  module.function("getScriptBackend", [backend_name] {
    // The backend is asked on each call, so one selected after installation is seen. A null
    // function and a null name both throw.
    const char* name = backend_name ? backend_name() : nullptr;
    if (!name) throw std::runtime_error("脚本后端尚未完成运行期选择");
    return std::string(name);
  });
  module.function("isShipping", [] { return true; });
  module.function("isDevBuild", [] { return false; });
  module.function("getLogRing",
                  [](qjs::Context& c, qjs::rest<qjs::Value> args) { return AppModule::log_ring(c, args); });
}
