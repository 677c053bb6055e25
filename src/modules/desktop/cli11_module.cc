/*
 * Lets scripts describe a command line as an object and parse arguments with CLI11. Each entry of
 * the spec becomes an OptionSpec, which is then bound to a typed ValueSlot; CLI11 writes the
 * parsed values into these slots, and they are converted back into script values at the end. The
 * slots must therefore stay at fixed addresses from registration until the result is built. A
 * malformed spec throws, whereas a command line that does not match comes back as a result with
 * `ok` false.
 */
#include "modules/desktop/cli11_module.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"

namespace QjsCli11 {
namespace {

// For mistakes in the spec or its defaults; errors in the parsed arguments are returned in the
// result instead.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// A property that is absent, null or undefined counts as not given.
std::optional<qjs::Value> property(const qjs::Value& object, const char* key) {
  qjs::Value value = object[key];
  if (value.isNullish()) return std::nullopt;
  return value;
}

// Returns whether the property was given and leaves `out` alone when it was not. Callers rely on
// this to preset defaults and to try a second spelling.
bool read_bool(const qjs::Value& object, const char* key, bool& out) {
  const auto value = property(object, key);
  if (!value) return false;
  // The type is checked first because JS_ToBool would take a string such as "false" for true.
  // Numbers pass: 0 is false, 1 is true.
  if (!JS_IsBool(value->get()) && !JS_IsNumber(value->get()))
    fail(std::string("cli11 option '") + key + "' must be boolean");
  out = JS_ToBool(object.context(), value->get()) > 0;
  return true;
}

bool read_int(const qjs::Value& object, const char* key, int32_t& out) {
  const auto value = property(object, key);
  if (!value) return false;
  if (!JS_IsNumber(value->get())) fail(std::string("cli11 option '") + key + "' must be number");
  // The conversion cuts fractions and wraps at 32 bits: 2.7 gives 2 and 4294967297 gives 1.
  if (JS_ToInt32(object.context(), &out, value->get()) < 0) throw qjs::exception(object.context());
  return true;
}

bool read_string(const qjs::Value& object, const char* key, std::string& out) {
  const auto value = property(object, key);
  if (!value) return false;
  if (!value->isString()) fail(std::string("cli11 option '") + key + "' must be a string");
  out = value->toString();
  return true;
}

// A named type takes precedence over the flag marker, which only decides when the type is empty.
// Letter case is ignored for ASCII, so "INT" gives Int64.
ValueKind kind_of(const std::string& type, bool flag) {
  if (type.empty()) return flag ? ValueKind::Bool : ValueKind::String;
  std::string lower = type;
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  static const std::pair<const char*, ValueKind> table[] = {
      {"bool", ValueKind::Bool},          {"boolean", ValueKind::Bool},        {"flag", ValueKind::Bool},
      {"int", ValueKind::Int64},          {"int64", ValueKind::Int64},         {"integer", ValueKind::Int64},
      {"float", ValueKind::Double},       {"double", ValueKind::Double},       {"number", ValueKind::Double},
      {"string", ValueKind::String},      {"str", ValueKind::String},          {"string[]", ValueKind::StringList},
      {"strings", ValueKind::StringList}, {"strs", ValueKind::StringList},     {"int[]", ValueKind::Int64List},
      {"ints", ValueKind::Int64List},     {"float[]", ValueKind::DoubleList},  {"double[]", ValueKind::DoubleList},
      {"floats", ValueKind::DoubleList},  {"doubles", ValueKind::DoubleList},
  };
  for (const auto& [keyword, kind] : table)
    if (lower == keyword) return kind;
  // Unknown names throw instead of falling back to a string, so a new type name must be added to
  // the table.
  fail("cli11: unknown type '" + type + "'");
}

// `positional_default` comes from the list the entry stands in, and the entry's own "positional"
// can override it.
OptionSpec read_option(const qjs::Value& element, bool positional_default) {
  if (!element.isObject()) fail("cli11 option must be an object");
  OptionSpec spec;
  // "key" is read only when "name" is absent. An empty "name" counts as given and fails the check
  // below.
  if (!read_string(element, "name", spec.name)) read_string(element, "key", spec.name);
  if (spec.name.empty()) fail("cli11 option missing 'name'");
  read_string(element, "flags", spec.flags);
  read_string(element, "desc", spec.description);
  if (spec.description.empty()) read_string(element, "description", spec.description);
  bool flag = false;
  read_bool(element, "flag", flag);
  // Read second, so "is_flag" wins when both spellings are present.
  read_bool(element, "is_flag", flag);
  std::string type;
  read_string(element, "type", type);
  read_bool(element, "required", spec.required);
  spec.positional = positional_default;
  read_bool(element, "positional", spec.positional);
  read_bool(element, "multi", spec.multi);
  if (!read_int(element, "count", spec.expected)) read_int(element, "expected", spec.expected);
  // Kept as a raw script value until apply_default converts it to the slot's kind.
  if (auto value = property(element, "default")) spec.default_value = std::move(*value);

  spec.kind = kind_of(type, flag);
  const bool is_flag = spec.kind == ValueKind::Bool || flag;
  if (spec.positional) {
    // The name was checked to be non-empty, so after this fallback front() has a character to
    // read. A leading '-' is refused because CLI11 would take the name for an option rather than a
    // positional.
    if (spec.flags.empty()) spec.flags = spec.name;
    if (spec.flags.front() == '-') fail("cli11 positional '" + spec.name + "' cannot start with '-'");
    if (is_flag) fail("cli11 option '" + spec.name + "' cannot be positional flag");
  } else if (spec.flags.empty()) {
    fail("cli11 option '" + spec.name + "' missing 'flags'");
  }
  return spec;
}

// Only the array itself is type-checked. Its elements are converted, so "7" in an integer list
// becomes 7, whereas apply_default refuses a scalar default of the wrong type.
template <typename T>
std::vector<T> list_default(JSContext* ctx, const qjs::Value& value, const char* message) {
  if (!JS_IsArray(value.get())) fail(message);
  std::vector<T> out;
  int64_t length = 0;
  if (JS_GetLength(ctx, value.get(), &length) < 0) throw qjs::exception(ctx);
  for (int64_t i = 0; i < length; ++i) {
    // A hole in the array reads as undefined, which converts to 0 in an integer list and to NaN in
    // a floating-point list.
    qjs::Value element = qjs::Value::checked(ctx, JS_GetPropertyInt64(ctx, value.get(), i));
    if constexpr (std::is_same_v<T, std::string>) {
      out.push_back(element.toString());
    } else if constexpr (std::is_same_v<T, int64_t>) {
      int64_t number = 0;
      if (JS_ToInt64(ctx, &number, element.get()) < 0) throw qjs::exception(ctx);
      out.push_back(number);
    } else {
      double number = 0;
      if (JS_ToFloat64(ctx, &number, element.get()) < 0) throw qjs::exception(ctx);
      out.push_back(number);
    }
  }
  return out;
}

// A missing default leaves the zero value. Each case must assign the alternative that belongs to
// the kind, since register_option later picks the CLI11 binding from the alternative held.
void apply_default(JSContext* ctx, ValueSlot& slot, const qjs::Value& value) {
  if (value.isNullish()) return;
  const JSValueConst v = value.get();
  switch (slot.kind) {
    case ValueKind::Bool:
      if (!JS_IsBool(v) && !JS_IsNumber(v)) fail("cli11 default must be boolean");
      slot.value = JS_ToBool(ctx, v) > 0;
      break;
    case ValueKind::Int64: {
      if (!JS_IsNumber(v)) fail("cli11 default must be number");
      int64_t number = 0;
      if (JS_ToInt64(ctx, &number, v) < 0) throw qjs::exception(ctx);
      slot.value = number;
      break;
    }
    case ValueKind::Double: {
      if (!JS_IsNumber(v)) fail("cli11 default must be number");
      double number = 0;
      if (JS_ToFloat64(ctx, &number, v) < 0) throw qjs::exception(ctx);
      slot.value = number;
      break;
    }
    case ValueKind::String:
      if (!value.isString()) fail("cli11 default must be string");
      slot.value = value.toString();
      break;
    case ValueKind::StringList:
      slot.value = list_default<std::string>(ctx, value, "cli11 default must be string array");
      break;
    case ValueKind::Int64List:
      slot.value = list_default<int64_t>(ctx, value, "cli11 default must be number array");
      break;
    case ValueKind::DoubleList:
      slot.value = list_default<double>(ctx, value, "cli11 default must be number array");
      break;
  }
}

// Puts the slot on the alternative that matches its kind; the initial false is only a placeholder
// until the switch. The value set here is what a script sees for an option with neither a default
// nor an argument.
ValueSlot zero_slot(ValueKind kind) {
  ValueSlot slot{kind, false};
  switch (kind) {
    case ValueKind::Bool: slot.value = false; break;
    case ValueKind::Int64: slot.value = int64_t{0}; break;
    case ValueKind::Double: slot.value = 0.0; break;
    case ValueKind::String: slot.value = std::string(); break;
    case ValueKind::StringList: slot.value = std::vector<std::string>(); break;
    case ValueKind::Int64List: slot.value = std::vector<int64_t>(); break;
    case ValueKind::DoubleList: slot.value = std::vector<double>(); break;
  }
  return slot;
}

// CLI11 keeps references to the variables inside the slots. Holding each slot through a unique_ptr
// keeps its address when the vector grows; storing the slots directly would leave those references
// dangling. `values` points at the same slots, in registration order.
struct Registry {
  CLI::App& app;
  std::vector<std::unique_ptr<ValueSlot>> slots;
  std::vector<std::pair<std::string, ValueSlot*>> values;
};

void register_option(JSContext* ctx, Registry& registry, const OptionSpec& spec) {
  // Options and positionals share one registry, so a name must be unique across both lists.
  for (const auto& [name, slot] : registry.values)
    if (name == spec.name) fail("cli11 option '" + spec.name + "' duplicated");
  auto slot = std::make_unique<ValueSlot>(zero_slot(spec.kind));
  // The default goes in before parsing, so it remains when the argument is not given.
  apply_default(ctx, *slot, spec.default_value);

  CLI::App& app = registry.app;
  CLI::Option* option = nullptr;
  std::visit(
      [&](auto& variable) {
        using T = std::decay_t<decltype(variable)>;
        // The slot's type decides, not the flag marker: an entry with type "int" and "flag" true
        // becomes an option that takes a value.
        if constexpr (std::is_same_v<T, bool>) {
          option = app.add_flag(spec.flags, variable, spec.description);
        } else {
          option = app.add_option(spec.flags, variable, spec.description);
          if (option) {
            if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, std::vector<int64_t>>) {
              option->type_name("INT");
            } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::vector<double>>) {
              option->type_name("FLOAT");
            } else {
              option->type_name("TEXT");
            }
          }
        }
      },
      slot->value);
  if (!option) fail("cli11 option '" + spec.name + "' failed to register");
  if (spec.required) option->required();
  // Flags take no values, so "count" and "multi" have no effect on them.
  if (spec.kind != ValueKind::Bool) {
    const bool list = spec.kind == ValueKind::StringList || spec.kind == ValueKind::Int64List ||
                      spec.kind == ValueKind::DoubleList;
    // A positive count applies to scalars and lists alike. Without one a list gets -1, which CLI11
    // reads as one or more values; a scalar keeps CLI11's own setting.
    if (spec.expected > 0) {
      option->expected(spec.expected);
    } else if (list) {
      option->expected(-1);
    }
    // Keeps the values of all occurrences when the option is repeated.
    if (spec.multi) option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  // The raw pointer must be taken before the move on the next line empties `slot`.
  registry.values.emplace_back(spec.name, slot.get());
  registry.slots.push_back(std::move(slot));
}

void register_list(JSContext* ctx, Registry& registry, const qjs::Value& spec, const char* key, bool positional,
                   const char* not_array) {
  const auto list = property(spec, key);
  // Both lists are optional, and an absent one registers nothing.
  if (!list) return;
  if (!JS_IsArray(list->get())) fail(not_array);
  int32_t count = 0;
  if (JS_ToInt32(ctx, &count, qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, list->get(), "length")).get()) < 0) {
    // The pending exception has to be taken and freed, or it would surface in a later, unrelated
    // engine call. The list then counts as empty.
    JS_FreeValue(ctx, JS_GetException(ctx));
    count = 0;
  }
  for (int32_t i = 0; i < count; ++i) {
    qjs::Value element = qjs::Value::checked(ctx, JS_GetPropertyUint32(ctx, list->get(), static_cast<uint32_t>(i)));
    register_option(ctx, registry, read_option(element, positional));
  }
}

qjs::Value string_array(qjs::Context& c, const std::vector<std::string>& items) {
  qjs::Value array = qjs::Value::checked(c.ctx, JS_NewArray(c.ctx));
  for (size_t i = 0; i < items.size(); ++i) {
    qjs::Value item = c.newValue(items[i]);
    // The engine consumes the released item whether or not the call succeeds, so it must not be
    // freed here again.
    if (JS_SetPropertyUint32(c.ctx, array.get(), static_cast<uint32_t>(i), item.release()) < 0)
      throw qjs::exception(c.ctx);
  }
  return array;
}

template <typename T>
qjs::Value number_array(qjs::Context& c, const std::vector<T>& items) {
  qjs::Value array = qjs::Value::checked(c.ctx, JS_NewArray(c.ctx));
  for (size_t i = 0; i < items.size(); ++i) {
    // Integers become doubles and are exact up to 2^53. A float value is not reference counted, so
    // it needs no owning wrapper on the way.
    if (JS_SetPropertyUint32(c.ctx, array.get(), static_cast<uint32_t>(i),
                             JS_NewFloat64(c.ctx, static_cast<double>(items[i]))) < 0)
      throw qjs::exception(c.ctx);
  }
  return array;
}

// The alternative held in the slot selects the conversion, so a new ValueKind with its own C++
// type needs a branch here too.
qjs::Value slot_value(qjs::Context& c, const ValueSlot& slot) {
  return std::visit(
      [&](const auto& v) -> qjs::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return qjs::Value(c.ctx, JS_NewBool(c.ctx, v));
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
          return qjs::Value(c.ctx, JS_NewFloat64(c.ctx, static_cast<double>(v)));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return c.newValue(v);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return string_array(c, v);
        } else {
          return number_array(c, v);
        }
      },
      slot.value);
}

}  // namespace

// `args` is taken by value because normalising and reversing change it.
qjs::Value parse(qjs::Context& c, const qjs::Value& spec, std::vector<std::string> args) {
  JSContext* ctx = c.ctx;
  if (!spec.isObject()) fail("cli11.parse: spec must be an object");
  std::string name = "app";
  std::string description;
  bool allow_extras = false;
  bool normalize = false;
  read_string(spec, "name", name);
  read_string(spec, "description", description);
  // Read after "description", so "desc" wins when both are given, even if it is empty.
  read_string(spec, "desc", description);
  read_bool(spec, "allow_extras", allow_extras);
  // The longer spelling counts only when "normalize_paths" is absent: an explicit false there is
  // final.
  if (!read_bool(spec, "normalize_paths", normalize)) read_bool(spec, "normalize_windows_paths", normalize);

  CLI::App app(description, name);
  if (allow_extras) app.allow_extras();
  Registry registry{app, {}, {}};
  // CLI11 fills positionals in the order they were added, so those declared within "options" come
  // before the ones from "positionals".
  register_list(ctx, registry, spec, "options", false, "cli11 options must be array");
  register_list(ctx, registry, spec, "positionals", true, "cli11 positionals must be array");

  // This touches all arguments, not only paths: "a\b" becomes "a/b" even as the value of an
  // ordinary option.
  if (normalize)
    for (std::string& arg : args) std::replace(arg.begin(), arg.end(), '\\', '/');

  bool ok = true;
  std::string error;
  std::string help;
  int exit_code = 0;
  std::vector<std::string> extras;
  // CLI11 consumes its vector from the back.
  std::reverse(args.begin(), args.end());
  // Only CLI11's parse errors are turned into a result; other exceptions go on to the caller. A
  // request for --help also lands in the handler, because CLI11 signals it by throwing a
  // ParseError subclass.
  try {
    app.parse(args);
    extras = app.remaining();
  } catch (const CLI::ParseError& e) {
    engine_log()->error("[QjsCli11] parse error: {}", log_text(e.what()));
    ok = false;
    error = e.what();
    help = app.help("", CLI::AppFormatMode::Normal);
    exit_code = 1;
    extras = app.remaining();
  }

  qjs::Value out = c.newObject();
  out.set("ok", ok);
  // "error", "help" and "exitCode" exist only when there is something to report, so scripts should
  // test `ok` first.
  if (!error.empty()) out.set("error", error);
  if (!help.empty()) out.set("help", help);
  if (exit_code != 0) out.set("exitCode", exit_code);
  qjs::Value values = c.newObject();
  // Each registered option appears, given or not and after a failed parse too, so a script cannot
  // tell a default from the same value typed by the user.
  for (const auto& [option, slot] : registry.values) values.set(option.c_str(), slot_value(c, *slot));
  out.set("values", std::move(values));
  out.set("extras", string_array(c, extras));
  return out;
}

}  // namespace QjsCli11

// Copies the process arguments once, with and without the program name. The script functions share
// these copies through shared_ptr, so they stay alive after this function returns and do not
// depend on argv. A null argv leaves both lists empty.
void install_cli11_module(std::shared_ptr<qjs::Context> context, int argc, char** argv) {
  // Linux hands the program its arguments already split: they are taken as they came.
  auto full = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < argc && argv; ++i)
    if (argv[i]) full->emplace_back(argv[i]);
  auto rest = std::make_shared<std::vector<std::string>>();
  for (int i = 1; i < argc && argv; ++i)
    if (argv[i]) rest->emplace_back(argv[i]);

  qjs::Context::Module& module = context->addModule("cli11");
  module.function("argv", [full](qjs::rest<qjs::Value>) { return *full; });
  module.function("args", [rest](qjs::rest<qjs::Value>) { return *rest; });
  module.function("parse", [rest](qjs::Context& c, qjs::rest<qjs::Value> params) -> qjs::Value {
    if (params.empty()) {
      // Sets the engine's pending TypeError, which the C++ exception thrown next passes on to the
      // script.
      JS_ThrowTypeError(c.ctx, "Expected at least %lu arguments but received %d", 2UL, 0);
      throw qjs::exception(c.ctx);
    }
    std::vector<std::string> args;
    // Absent or null arguments mean the process's own, while an empty array really parses nothing.
    if (params.size() < 2 || params[1].isNullish()) {
      // Must be a copy: the shared list serves later calls, and parsing reorders its input.
      args = *rest;
    } else {
      // Only the container is checked; elements that are not strings are converted, so 5 becomes
      // "5".
      if (!JS_IsArray(params[1].get())) throw std::runtime_error("cli11.parse: args must be array");
      int64_t length = 0;
      if (JS_GetLength(c.ctx, params[1].get(), &length) < 0) throw qjs::exception(c.ctx);
      for (int64_t i = 0; i < length; ++i)
        args.push_back(qjs::Value::checked(c.ctx, JS_GetPropertyInt64(c.ctx, params[1].get(), i)).toString());
    }
    return QjsCli11::parse(c, params[0], std::move(args));
  });
}
