#pragma once

#include <quickjs.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/value.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// Builds one builtin's module value; throws on failure.
using BuiltinBuilder = qjs::Value (*)(const std::shared_ptr<qjs::Context>& context, int argc, char** argv);

// The builder slot of a registry name ("fs", "net", "http", ...), filled by the module
// that builds it, once at start-up before any context exists. False for a name outside
// the registry.
bool set_builtin_builder(const std::string& name, BuiltinBuilder builder);
// True when the registry name has a builder.
bool has_builtin_builder(const std::string& name);
// True for a host service in the registry (system_http, vfs): require builds it, but
// module.builtinModules does not list it.
bool is_internal_builtin(std::string_view name);

// The module value of a registry name, built by its builder; false (and no value) for
// any other name or an empty slot.
bool load_builtin_module(qjs::Value* out, const std::string& name, int argc, char** argv,
                         const std::shared_ptr<qjs::Context>& context);

// The ES module text standing for a builtin (name without "node:"); none for a name the
// registry does not build.
std::optional<std::string> builtin_es_facade(const std::shared_ptr<qjs::Context>& context, const std::string& name,
                                             int argc, char** argv);
// The ES module text standing for a CommonJS module reached through the global
// require; none when require throws (the exception stays pending).
std::optional<std::string> commonjs_es_facade(const std::shared_ptr<qjs::Context>& context,
                                              const std::string& specifier);
// "const __mod = require(<name>);", "export default __mod;" and one "export const" line
// per own enumerable key that is an identifier and not a reserved word; the name and the
// keys are written as string literals.
std::string build_es_facade_source(JSContext* ctx, const std::string& name, JSValueConst value);
// globalThis.require(name).
qjs::Value require_via_global(const std::shared_ptr<qjs::Context>& context, const std::string& name);

// The globals every context receives at once: Buffer, TextEncoder/TextDecoder, the Node
// console, WebSocket (when its module exists). URL and AbortController come on first use
// (lazy_global.h).
void install_web_globals(const std::shared_ptr<qjs::Context>& context);

// The stream/consumers builtin over the buffer module's Buffer.
qjs::Value build_stream_consumers_module(const std::shared_ptr<qjs::Context>& context);

}  // namespace NodeCompat::Qjs
