#include "modules/services/sqlite_module.h"

#include <sqlite3.h>

#include <cmath>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/qjs.h"
#include "modules/services/storage_service.h"
#include "modules/services/service_json.h"

namespace {

using plim::services::script_from_json;

using Yelt::Storage::SqliteError;
using Yelt::Storage::StorageService;
using Args = qjs::rest<qjs::Value>;
using json = nlohmann::json;

constexpr double kMaxSafeInteger = 9007199254740991.0;

// One service per context. Installation, calls and teardown all happen on the thread of
// the context concerned, so the map needs no lock.
std::map<JSContext*, std::unique_ptr<StorageService>>& services() {
  static auto* map = new std::map<JSContext*, std::unique_ptr<StorageService>>;
  return *map;
}

StorageService& service_of(JSContext* ctx) {
  const auto it = services().find(ctx);
  if (it == services().end()) throw SqliteError(SQLITE_MISUSE);
  return *it->second;
}

[[noreturn]] void throw_script_error(JSContext* ctx, const char* message, int32_t code) {
  qjs::Value error = qjs::Value::checked(ctx, JS_NewError(ctx));
  if (JS_SetPropertyStr(ctx, error.get(), "message", JS_NewString(ctx, message)) < 0 ||
      JS_SetPropertyStr(ctx, error.get(), "code", JS_NewInt32(ctx, code)) < 0)
    throw qjs::exception(ctx);
  JS_Throw(ctx, error.release());
  throw qjs::exception(ctx);
}

// The export's whole work runs here, so its own failures become coded script errors; an
// engine exception already pending (a throwing getter) passes through untouched.
template <typename F>
auto guarded(F body) {
  return [body](qjs::Context& cx, Args args) -> qjs::Value {
    try {
      return body(cx, args);
    } catch (const SqliteError& e) {
      throw_script_error(cx.ctx, e.what(), e.code());
    } catch (const std::exception&) {
      throw_script_error(cx.ctx, "SQLite operation failed", 1);
    }
  };
}

void require(bool ok, int code = SQLITE_MISUSE) {
  if (!ok) throw SqliteError(code);
}

bool is_whole_in(double d, double low, double high) {
  return std::isfinite(d) && std::trunc(d) == d && d >= low && d <= high;
}

double number_of(JSContext* ctx, const qjs::Value& v) {
  double d = 0;
  if (JS_ToFloat64(ctx, &d, v.get()) < 0) throw qjs::exception(ctx);
  return d;
}

std::string string_arg(const qjs::Value& v) {
  require(v.isString());
  return v.as<std::string>();
}

uint64_t handle_arg(JSContext* ctx, const qjs::Value& v) {
  require(JS_IsNumber(v.get()));
  const double d = number_of(ctx, v);
  require(is_whole_in(d, 1, kMaxSafeInteger));
  return static_cast<uint64_t>(d);
}

json options_arg(JSContext* ctx, const qjs::Value& v) {
  json options = json::object();
  if (v.isUndefined()) return options;
  require(v.isObject() && !JS_IsArray(v.get()));
  JSPropertyEnum* names = nullptr;
  uint32_t count = 0;
  if (JS_GetOwnPropertyNames(ctx, &names, &count, v.get(), JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0)
    throw qjs::exception(ctx);
  struct Release {
    JSContext* ctx;
    JSPropertyEnum* names;
    uint32_t count;
    ~Release() { JS_FreePropertyEnum(ctx, names, count); }
  } release{ctx, names, count};
  for (uint32_t i = 0; i < count; ++i) {
    const char* raw_name = JS_AtomToCString(ctx, names[i].atom);
    if (!raw_name) throw qjs::exception(ctx);
    const std::string name(raw_name);
    JS_FreeCString(ctx, raw_name);
    const qjs::Value value = qjs::Value::checked(ctx, JS_GetProperty(ctx, v.get(), names[i].atom));
    if (name == "readonly") {
      require(JS_IsBool(value.get()));
      options[name] = static_cast<bool>(JS_ToBool(ctx, value.get()));
    } else if (name == "busyTimeoutMs") {
      require(JS_IsNumber(value.get()));
      const double ms = number_of(ctx, value);
      require(is_whole_in(ms, 0, StorageService::kMaxBusyTimeoutMs));
      options[name] = static_cast<int64_t>(ms);
    } else {
      throw SqliteError(SQLITE_MISUSE);
    }
  }
  return options;
}

json parameters_arg(JSContext* ctx, const qjs::Value& v) {
  require(JS_IsArray(v.get()));
  int64_t length = 0;
  if (JS_GetLength(ctx, v.get(), &length) < 0) throw qjs::exception(ctx);
  require(length <= static_cast<int64_t>(StorageService::kMaxParameters), SQLITE_RANGE);
  json parameters = json::array();
  for (int64_t i = 0; i < length; ++i) {
    const qjs::Value e = qjs::Value::checked(ctx, JS_GetPropertyInt64(ctx, v.get(), i));
    if (JS_IsNumber(e.get())) {
      // Every script number is a double, so it binds as REAL even when whole.
      parameters.push_back(number_of(ctx, e));
    } else if (JS_IsNull(e.get())) {
      parameters.push_back(nullptr);
    } else if (e.isString()) {
      parameters.push_back(e.as<std::string>());
    } else {
      throw SqliteError(SQLITE_MISMATCH);
    }
  }
  return parameters;
}

// Rows keep the service's sorted member order.
qjs::Value to_script(JSContext* ctx, const json& result) { return script_from_json(ctx, result, "<plim:sqlite>"); }

qjs::Value null_value(JSContext* ctx) { return qjs::Value(ctx, JS_NULL); }

qjs::Value js_open(qjs::Context& cx, Args& args) {
  require(args.size() == 1 || args.size() == 2);
  const json options = args.size() == 2 ? options_arg(cx.ctx, args[1]) : json::object();
  StorageService& service = service_of(cx.ctx);
  const std::string path = string_arg(args[0]);
  return qjs::Value(cx.ctx, JS_NewFloat64(cx.ctx, static_cast<double>(service.open(path, options))));
}

qjs::Value js_exec(qjs::Context& cx, Args& args) {
  require(args.size() == 2);
  StorageService& service = service_of(cx.ctx);
  const std::string sql = string_arg(args[1]);
  service.exec(handle_arg(cx.ctx, args[0]), sql);
  return null_value(cx.ctx);
}

qjs::Value js_execute(qjs::Context& cx, Args& args) {
  require(args.size() == 4);
  StorageService& service = service_of(cx.ctx);
  const std::string mode = string_arg(args[3]);
  const json parameters = parameters_arg(cx.ctx, args[2]);
  const std::string sql = string_arg(args[1]);
  const uint64_t handle = handle_arg(cx.ctx, args[0]);
  return to_script(cx.ctx, service.execute(handle, sql, parameters, mode));
}

qjs::Value js_close(qjs::Context& cx, Args& args) {
  require(args.size() == 1);
  StorageService& service = service_of(cx.ctx);
  service.close(handle_arg(cx.ctx, args[0]));
  return null_value(cx.ctx);
}

}  // namespace

void install_sqlite_module(std::shared_ptr<qjs::Context> context) {
  auto service = std::make_unique<StorageService>();
  services().try_emplace(context->ctx, std::move(service));
  context->addModule("plim:sqlite")
      .function("open", guarded(js_open))
      .function("exec", guarded(js_exec))
      .function("execute", guarded(js_execute))
      .function("close", guarded(js_close));
}

void teardown_sqlite_module(JSContext* ctx) { services().erase(ctx); }
