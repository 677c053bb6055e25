/*
 * Maps builtin module names to the functions that build them, and writes the ES module text that
 * stands for a builtin or CommonJS module. One table serves the whole process: rows without a
 * builder are filled through set_builtin_builder, and load_builtin_module finds a row and runs its
 * builder. The facade functions first obtain the module value, but only to learn its export names;
 * the text they return calls require itself when it is evaluated. The table has no lock, so slots
 * must be filled before contexts on other threads can read them.
 */
#include "nodecompat/install/builtin_registry.h"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "nodecompat/core/console_module.h"
#include "nodecompat/core/events_module.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/path_module.h"
#include "nodecompat/core/small_builtins.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/core/timers.h"
#include "nodecompat/core/util_module.h"
#include "nodecompat/data/buffer_objects.h"
#include "nodecompat/data/crypto_module.h"
#include "nodecompat/data/string_decoder.h"
#include "nodecompat/data/url_module.h"
#include "nodecompat/data/zlib_module.h"
#include "nodecompat/fs/fs_module.h"
#include "nodecompat/fs/fs_promises_module.h"
#include "nodecompat/install/module_builtin.h"
#include "nodecompat/install/node_module_loader.h"
#include "nodecompat/install/node_compat_install.h"
#include "nodecompat/process/os_module.h"
#include "nodecompat/process/process_module.h"
#include "engine/qjs.h"
#include "engine/vfs_bindings.h"

namespace NodeCompat::Qjs {

namespace {

using Ctx = std::shared_ptr<qjs::Context>;

struct RegistryEntry {
  const char* name;
  BuiltinBuilder builder;  // null: a slot that the module's own layer fills
  // A host service that scripts may require but that is no Node module: it stays out of
  // the lists a script reads to learn which Node modules exist.
  bool internal = false;
};

// Reuses the process object that the context already has, and builds one only when there is none.
// Of the builders named in the table, this is the one that passes on argc and argv.
qjs::Value process_builtin(const Ctx& context, int argc, char** argv) {
  qjs::Value process = get_process_object(context);
  if (!process.isUndefined()) return process;
  return build_process_module(context, argc, argv, false);
}

// In lookup order; the first matching name wins.
std::array<RegistryEntry, 30>& registry() {
  // Created on the first call and then shared and writable, which is how set_builtin_builder
  // changes it. The array size must equal the number of rows: a larger size would still compile,
  // but leave rows with a null name that find_entry would compare as text.
  static std::array<RegistryEntry, 30> entries = {{
      {"string_decoder", [](const Ctx& c, int, char**) { return build_string_decoder_module(c); }},
      {"buffer", [](const Ctx& c, int, char**) { return build_buffer_module(c); }},
      {"fs", [](const Ctx& c, int, char**) { return build_fs_module(c); }},
      {"fs/promises", [](const Ctx& c, int, char**) { return build_fs_promises_module(c); }},
      {"path", [](const Ctx& c, int, char**) { return build_path_module(c); }},
      {"path/posix", [](const Ctx& c, int, char**) { return get_path_flavour(c, 0); }},
      {"path/win32", [](const Ctx& c, int, char**) { return get_path_flavour(c, 1); }},
      {"os", [](const Ctx& c, int, char**) { return build_os_module(c); }},
      {"console", [](const Ctx& c, int, char**) { return install_console(c); }},
      {"util", [](const Ctx& c, int, char**) { return build_util_module(c); }},
      {"assert", [](const Ctx& c, int, char**) { return build_assert_module(c); }},
      {"crypto", [](const Ctx& c, int, char**) { return build_crypto_module(c); }},
      {"dns", nullptr},
      {"module", [](const Ctx& c, int, char**) { return build_module_module(c); }},
      {"zlib", [](const Ctx& c, int, char**) { return build_zlib_module(c); }},
      {"net", nullptr},
      {"http", nullptr},
      {"https", nullptr},
      {"system_http", nullptr, true},
      {"timers", [](const Ctx& c, int, char**) { return build_timers_module(c); }},
      {"timers/promises", [](const Ctx& c, int, char**) { return build_timers_promises_module(c); }},
      {"events", [](const Ctx& c, int, char**) { return build_events_module(c); }},
      {"stream", [](const Ctx& c, int, char**) { return build_stream_module(c); }},
      {"stream/consumers", [](const Ctx& c, int, char**) { return build_stream_consumers_module(c); }},
      {"stream/web", [](const Ctx& c, int, char**) { return build_stream_web_module(c); }},
      {"worker_threads", nullptr},
      {"child_process", nullptr},
      {"process", &process_builtin},
      {"url", [](const Ctx& c, int, char**) { return build_url_module(c); }},
      {"vfs", [](const Ctx& c, int, char**) { return install_vfs_bindings(c); }, true},
  }};
  return entries;
}

// The match is exact: "fs/promises" has its own row and is not reached through "fs", and a name
// that still has its "node:" prefix is not found.
RegistryEntry* find_entry(std::string_view name) {
  for (auto& entry : registry()) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

// Accepts ASCII names only: "_a1" and "$" pass, while "1a", "a-b" and the empty string fail. A key
// outside ASCII is refused even where the language would allow it, and stays reachable through the
// default export.
bool is_identifier(std::string_view key) {
  if (key.empty()) return false;
  auto start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; };
  if (!start(key[0])) return false;
  for (char c : key.substr(1)) {
    if (!start(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Words that cannot name a module-level binding, and the facade's own binding.
bool is_unusable_binding(std::string_view key) {
  // Besides the plain reserved words, the list holds names that fail only in a module: `await` is
  // reserved there, and `eval` and `arguments` cannot be bound in strict code. `default` must be
  // left out because the facade writes its own default export, and `__mod` because a second
  // declaration of it would be a syntax error.
  static const std::unordered_set<std::string_view> words = {
      "__mod",  "arguments", "await",   "break",     "case",    "catch",    "class",  "const",  "continue",
      "debugger", "default", "delete",  "do",        "else",    "enum",     "eval",   "export", "extends",
      "false",  "finally",   "for",     "function",  "if",      "implements", "import", "in",   "instanceof",
      "interface", "let",    "new",     "null",      "package", "private",  "protected", "public", "return",
      "static", "super",     "switch",  "this",      "throw",   "true",     "try",    "typeof", "var",
      "void",   "while",     "with",    "yield"};
  return words.contains(key);
}

// A double-quoted script string literal of UTF-8 text.
std::string string_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, pass the `<
    // 0x20` test and be escaped. As unsigned values they are copied unchanged, which keeps UTF-8
    // sequences whole.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char buf[8];
      // A newline (0x0A) becomes the four characters \x0a, so it cannot break the literal across
      // lines. Values here are at most 0x7F, so two hex digits are enough and the buffer has room
      // to spare.
      std::snprintf(buf, sizeof buf, "\\x%02x", byte);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Collects the keys that can become named exports, in the engine's property order. A value that is
// not an object, such as a number or null, has none, and its facade then has only the default
// export.
std::vector<std::string> export_keys(JSContext* ctx, JSValueConst value) {
  std::vector<std::string> keys;
  if (!JS_IsObject(value)) return keys;
  JSPropertyEnum* props = nullptr;
  uint32_t count = 0;
  if (JS_GetOwnPropertyNames(ctx, &props, &count, value, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) {
    throw qjs::exception(ctx);
  }
  std::unordered_set<std::string> seen;
  for (uint32_t i = 0; i < count; ++i) {
    const char* name = JS_AtomToCString(ctx, props[i].atom);
    if (name) {
      std::string key(name);
      JS_FreeCString(ctx, name);
      // A key listed twice would give two `export const` lines with one name, a syntax error that
      // makes the whole facade unusable, so only the first is kept.
      if (is_identifier(key) && !is_unusable_binding(key) && seen.insert(key).second) keys.push_back(key);
    }
  }
  // The engine allocated the array and holds a reference to each atom in it; both are given back
  // here, after the names were copied.
  JS_FreePropertyEnum(ctx, props, count);
  return keys;
}

}  // namespace

// Fills an existing row only and never adds one. It replaces a builder that is already there, and
// a null builder empties the slot.
bool set_builtin_builder(const std::string& name, BuiltinBuilder builder) {
  RegistryEntry* entry = find_entry(name);
  if (!entry) return false;
  entry->builder = builder;
  return true;
}

bool has_builtin_builder(const std::string& name) {
  const RegistryEntry* entry = find_entry(name);
  return entry && entry->builder;
}

// An unknown name gives false as well, so this answer does not tell whether the name is in the
// table.
bool is_internal_builtin(std::string_view name) {
  const RegistryEntry* entry = find_entry(name);
  return entry && entry->internal;
}

// Nothing is cached at this level: each successful call runs the builder again. If the builder
// throws, the exception goes on to the caller and `*out` keeps its earlier value.
bool load_builtin_module(qjs::Value* out, const std::string& name, int argc, char** argv, const Ctx& context) {
  if (!out || !context) return false;
  const RegistryEntry* entry = find_entry(name);
  if (!entry || !entry->builder) return false;
  *out = entry->builder(context, argc, argv);
  return true;
}

// For "path" with the keys `join` and `a-b`, the text has `export const join = __mod["join"];` and
// no line for `a-b`. The named exports are read once, when the facade is evaluated, so a later
// change to the module object shows through the default export but not through them.
std::string build_es_facade_source(JSContext* ctx, const std::string& name, JSValueConst value) {
  std::string text = "const __mod = require(" + string_literal(name) + ");\nexport default __mod;\n";
  for (const std::string& key : export_keys(ctx, value)) {
    text += "export const " + key + " = __mod[" + string_literal(key) + "];\n";
  }
  return text;
}

qjs::Value require_via_global(const Ctx& context, const std::string& name) {
  if (!context) throw std::runtime_error("Cannot require module '" + name + "': null context");
  JSContext* ctx = context->ctx;
  qjs::Value require = context->global()["require"];
  if (!require.isFunction()) {
    throw std::runtime_error("Cannot require module '" + name + "': global require is not installed");
  }
  qjs::Value arg = context->newValue(name);
  JSValueConst args[1] = {arg.get()};
  return qjs::Value::checked(ctx, JS_Call(ctx, require.get(), JS_UNDEFINED, 1, args));
}

// `string_decoder` is read through the global require, the same call that the facade text makes,
// although it has a builder. For that name a missing require therefore throws, where other names
// give none when they cannot be built.
std::optional<std::string> builtin_es_facade(const Ctx& context, const std::string& name, int argc, char** argv) {
  if (!context) return std::nullopt;
  qjs::Value value;
  if (name == "string_decoder") {
    value = require_via_global(context, name);
  } else if (!load_builtin_module(&value, name, argc, argv, context)) {
    return std::nullopt;
  }
  return build_es_facade_source(context->ctx, name, value.get());
}

// Requires the module while the text is being made, so loading it can already run its code at this
// point. Without a callable global require the result is none, unlike require_via_global, which
// throws.
std::optional<std::string> commonjs_es_facade(const Ctx& context, const std::string& specifier) {
  if (!context) return std::nullopt;
  JSContext* ctx = context->ctx;
  qjs::Value require(ctx, JS_GetPropertyStr(ctx, context->global().get(), "require"));
  if (!require.isFunction()) return std::nullopt;
  qjs::Value arg(ctx, JS_NewStringLen(ctx, specifier.data(), specifier.size()));
  JSValueConst args[1] = {arg.get()};
  qjs::Value value(ctx, JS_Call(ctx, require.get(), JS_UNDEFINED, 1, args));
  if (JS_IsException(value.get())) return std::nullopt;
  return build_es_facade_source(ctx, specifier, value.get());
}

// Takes the Buffer class from the buffer module's value; `buffer_class` holds its reference for
// the length of the call.
qjs::Value build_stream_consumers_module(const Ctx& context) {
  qjs::Value buffer = build_buffer_module(context);
  qjs::Value buffer_class = buffer["Buffer"];
  return build_stream_consumers_with(context, buffer_class.get());
}

// The value of install_console is not needed here; the call is made for its effect on the context.
void install_web_globals(const Ctx& context) {
  install_console(context);
  // Buffer, the text codecs, the WebSocket and DOM event globals are lazy globals
  // (lazy_global.h).
}

}  // namespace NodeCompat::Qjs
