/*
 * Runs the "path" script text once per context with a small native helper object, then serves the
 * cached module or one of its flavours. The cache is per thread, keyed by context pointer and
 * holding engine values, so cleanup_path_module must run on the same thread before the context
 * goes away.
 */
#include "nodecompat/core/path_module.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>

#include "nodecompat/core/builtin_script.h"
#include "nodecompat/core/received_value.h"
#include "engine/qjs.h"

namespace NodeCompat::Qjs {

namespace {
thread_local std::unordered_map<JSContext*, qjs::Value> path_cache;
}  // namespace

qjs::Value build_path_module(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return {};
  JSContext* ctx = context->ctx;
  if (auto it = path_cache.find(ctx); it != path_cache.end()) return it->second;
  qjs::Value native = context->newObject();
  // Scripts see the POSIX system (process.platform "linux"), so the module value is the
  // POSIX flavour; `win32` keeps the Windows rules.
  native.set("isWindows", false);
  native.set("cwd", context->newFunction(
                        []() -> std::string {
                          // The error_code overload does not throw when the directory is gone;
                          // script then gets an empty string.
                          std::error_code ec;
                          auto dir = std::filesystem::current_path(ec);
                          return ec ? std::string() : dir.string();
                        },
                        "cwd", 0));
  native.set("describe", context->newFunction([](qjs::Value value) { return received_value(value); }, "describe", 1));
  qjs::Value module = run_module_text(ctx, "path", native.get());
  path_cache[ctx] = module;
  return module;
}

qjs::Value get_path_flavour(const std::shared_ptr<qjs::Context>& context, int flavour) {
  qjs::Value module = build_path_module(context);
  // A null context yields an undefined module, which must not be indexed. Any flavour other than 0
  // selects `win32`.
  if (!context) return module;
  return module[flavour == 0 ? "posix" : "win32"];
}

void cleanup_path_module(JSContext* ctx) {
  if (ctx) path_cache.erase(ctx);
}

}  // namespace NodeCompat::Qjs
