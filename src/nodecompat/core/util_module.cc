/*
 * Builds a script-visible utility module: text formatting of values, plus adapters between
 * callback-style and promise-style functions. Formatting runs from format_values through
 * inspect_value, which tries a few recognised global classes before falling back to plain string
 * conversion; the number, JSON and structured directives branch off on the way. Each adapter is an
 * engine function that carries its target as function data and builds its settling callbacks on
 * each call. Helpers that merely probe a value swallow script exceptions, while those that must
 * yield a result throw a C++ exception, so a pending engine exception has to be either cleared or
 * passed on before returning.
 */
#include "nodecompat/core/util_module.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "nodecompat/core/builtin_script.h"
#include "engine/qjs.h"
#include "engine/value_to_string.h"

namespace NodeCompat::Qjs {

namespace {

// True when `value` is an instance of the global constructor `name`; false when that
// global is not a function.
bool is_instance_of_global(JSContext* ctx, JSValueConst value, const char* name) {
  // Primitives leave here, so formatting a number or string never touches the global object.
  if (!JS_IsObject(value)) return false;
  qjs::Value global(ctx, JS_GetGlobalObject(ctx));
  qjs::Value ctor(ctx, JS_GetPropertyStr(ctx, global.get(), name));
  if (JS_IsException(ctor.get())) {
    // Taking the exception out of the context clears it; left pending, it would surface later in
    // an unrelated call.
    JS_FreeValue(ctx, JS_GetException(ctx));
    return false;
  }
  if (!JS_IsFunction(ctx, ctor.get())) return false;
  // The check can run script, through a Symbol.hasInstance method for example, so it has three
  // outcomes: 1, 0 and negative for a throw, which counts as "not an instance".
  const int r = JS_IsInstanceOf(ctx, value, ctor.get());
  if (r < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return false;
  }
  return r == 1;
}

// Writes decimal byte values such as "Buffer [1, 2, 255]". `out` is assigned only on success, so
// after false the caller can go on to try other forms.
bool buffer_text(JSContext* ctx, JSValueConst value, std::string* out) {
  if (!is_instance_of_global(ctx, value, "Buffer")) return false;
  size_t offset = 0, length = 0, element = 0;
  // An object can pass the instance check without being a typed array, for instance one that
  // merely has the prototype; the engine then throws and the value is treated as no buffer.
  qjs::Value array_buffer(ctx, JS_GetTypedArrayBuffer(ctx, value, &offset, &length, &element));
  if (JS_IsException(array_buffer.get())) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return false;
  }
  size_t size = 0;
  const uint8_t* data = JS_GetArrayBuffer(ctx, &size, array_buffer.get());
  // A null pointer is acceptable for a zero-length view, which prints as "Buffer []"; with a
  // positive length it means the bytes can't be reached.
  if (!data && length > 0) {
    if (JS_HasException(ctx)) JS_FreeValue(ctx, JS_GetException(ctx));
    return false;
  }
  std::string text = "Buffer [";
  // The view may start inside a larger array buffer: offset 2 and length 3 read bytes 2, 3 and 4.
  // The second condition stops the loop at the end of the underlying storage, whatever length the
  // view reported.
  for (size_t i = 0; i < length && offset + i < size; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(data[offset + i]);
  }
  *out = text + "]";
  return true;
}

// Unlike the probing helpers, a getter that throws is not swallowed here: the checked wrapper
// turns it into a C++ exception that leaves inspect_value too.
std::string property_text(JSContext* ctx, JSValueConst object, const char* name) {
  qjs::Value v = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, object, name));
  return v.toString();
}

// Keeps whatever text the conversion produced and drops an exception it left pending, so the
// caller can continue with the context in a clean state.
std::string string_conversion(JSContext* ctx, JSValueConst value) {
  std::string text = value_to_string(qjs::Value::dup(ctx, value));
  if (JS_HasException(ctx)) JS_FreeValue(ctx, JS_GetException(ctx));
  return text;
}

// Accepts an optional minus followed by at least one digit. "-" and "" both fail at the size test;
// "+5", "1.0" and " 5" fail in the loop.
bool is_integer_text(const std::string& text) {
  size_t i = text.starts_with("-") ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Looks Promise up on each call and passes it as `this`, because the static resolve and reject
// methods construct their result from their receiver. Any failing step throws.
qjs::Value global_promise_call(JSContext* ctx, const char* method, JSValueConst argument) {
  qjs::Value global(ctx, JS_GetGlobalObject(ctx));
  qjs::Value promise = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, global.get(), "Promise"));
  qjs::Value fn = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, promise.get(), method));
  JSValueConst args[1] = {argument};
  return qjs::Value::checked(ctx, JS_Call(ctx, fn.get(), promise.get(), 1, args));
}

// The wrappers keep the wrapped function (and the promise's resolving functions) as
// function data, which the engine's collector sees: a native capture would hide a
// cycle through the context from it.

// data: resolve, reject.
JSValue promisified_callback(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValue* data) {
  // Only null, undefined or a missing first argument means success; other falsy values such as 0,
  // false or "" reject.
  if (argc == 0 || JS_IsNull(argv[0]) || JS_IsUndefined(argv[0])) {
    JSValue result = JS_UNDEFINED;
    if (argc == 2) {
      result = JS_DupValue(ctx, argv[1]);
    } else if (argc > 2) {
      // Several results are gathered into an array without the error slot: (null, "a", "b")
      // resolves with ["a", "b"], while (null, "a") resolves with plain "a" and (null) with
      // undefined.
      result = JS_NewArray(ctx);
      if (JS_IsException(result)) return result;
      for (int i = 1; i < argc; ++i) {
        // The engine takes over the duplicated element even when the store fails, so only the
        // array itself is left to free.
        if (JS_SetPropertyUint32(ctx, result, static_cast<uint32_t>(i - 1), JS_DupValue(ctx, argv[i])) < 0) {
          JS_FreeValue(ctx, result);
          return JS_EXCEPTION;
        }
      }
    }
    JSValue r = JS_Call(ctx, data[0], JS_UNDEFINED, 1, &result);
    JS_FreeValue(ctx, result);
    return r;
  }
  return JS_Call(ctx, data[1], JS_UNDEFINED, 1, argv);
}

// data: the wrapped function.
JSValue promisified(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv, int, JSValue* data) {
  JSValue funcs[2];
  JSValue promise = JS_NewPromiseCapability(ctx, funcs);
  if (JS_IsException(promise)) return promise;
  // The new function holds its own references to the two resolving functions, so the ones in
  // `funcs` still belong to this call and are freed on each path below.
  JSValue callback = JS_NewCFunctionData(ctx, &promisified_callback, 0, 0, 2, funcs);
  if (JS_IsException(callback)) {
    JS_FreeValue(ctx, funcs[0]);
    JS_FreeValue(ctx, funcs[1]);
    JS_FreeValue(ctx, promise);
    return callback;
  }
  // The arguments are borrowed, not duplicated; the node-style callback goes last, after whatever
  // the caller passed.
  std::vector<JSValueConst> args(argv, argv + argc);
  args.push_back(callback);
  JSValue outcome = JS_Call(ctx, data[0], this_val, static_cast<int>(args.size()), args.data());
  // A synchronous throw becomes a rejection, so the caller gets a promise either way. If the
  // callback has already settled the promise, this rejection has no effect. An ordinary return
  // value is discarded, since the result arrives through the callback.
  if (JS_IsException(outcome)) {
    JSValue thrown = JS_GetException(ctx);
    JS_FreeValue(ctx, JS_Call(ctx, funcs[1], JS_UNDEFINED, 1, &thrown));
    JS_FreeValue(ctx, thrown);
  }
  JS_FreeValue(ctx, outcome);
  JS_FreeValue(ctx, callback);
  JS_FreeValue(ctx, funcs[0]);
  JS_FreeValue(ctx, funcs[1]);
  return promise;
}

// data: the callback; magic 0 passes (null, value), 1 passes (reason).
JSValue callbackified_settle(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int magic, JSValue* data) {
  // `value` is borrowed from argv, or undefined when the promise settles without an argument, so
  // nothing here needs freeing.
  JSValueConst value = argc > 0 ? argv[0] : JS_UNDEFINED;
  if (magic == 0) {
    JSValueConst args[2] = {JS_NULL, value};
    return JS_Call(ctx, data[0], JS_UNDEFINED, 2, args);
  }
  return JS_Call(ctx, data[0], JS_UNDEFINED, 1, &value);
}

// data: the wrapped function.
JSValue callbackified(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv, int, JSValue* data) {
  // The callback must be the last argument. It is cut off by passing argc - 1 below, so the
  // wrapped function sees only its own arguments.
  if (argc == 0 || !JS_IsFunction(ctx, argv[argc - 1])) return JS_ThrowTypeError(ctx, "callbackify requires a callback");
  JSValueConst callback = argv[argc - 1];
  JSValue outcome = JS_Call(ctx, data[0], this_val, argc - 1, argv);
  qjs::Value promise;
  // Both outcomes are turned into a promise: a throw through Promise.reject, a return value
  // through Promise.resolve, which also adopts thenables. The callback therefore runs from a
  // promise reaction, never synchronously inside this call, even when the wrapped function returns
  // a plain value.
  try {
    if (JS_IsException(outcome)) {
      qjs::Value thrown(ctx, JS_GetException(ctx));
      promise = global_promise_call(ctx, "reject", thrown.get());
    } else {
      qjs::Value owned(ctx, outcome);
      promise = global_promise_call(ctx, "resolve", owned.get());
    }
  } catch (const qjs::exception&) {
    return JS_EXCEPTION;
  }
  qjs::Value then(ctx, JS_GetPropertyStr(ctx, promise.get(), "then"));
  if (JS_IsException(then.get())) return JS_EXCEPTION;
  if (!JS_IsFunction(ctx, then.get())) return JS_ThrowTypeError(ctx, "callbackify expected a Promise-like result");
  // Each settle function takes its own reference to the callback, so this temporary one can be
  // dropped right after both are created.
  JSValue cb = JS_DupValue(ctx, callback);
  qjs::Value on_fulfilled(ctx, JS_NewCFunctionData(ctx, &callbackified_settle, 1, 0, 1, &cb));
  qjs::Value on_rejected(ctx, JS_NewCFunctionData(ctx, &callbackified_settle, 1, 1, 1, &cb));
  JS_FreeValue(ctx, cb);
  if (JS_IsException(on_fulfilled.get()) || JS_IsException(on_rejected.get())) return JS_EXCEPTION;
  JSValueConst then_args[2] = {on_fulfilled.get(), on_rejected.get()};
  // The promise returned by `then` is released and the script gets undefined; the outcome is
  // reported through the callback alone.
  JSValue result = JS_Call(ctx, then.get(), promise.get(), 2, then_args);
  if (JS_IsException(result)) return result;
  JS_FreeValue(ctx, result);
  return JS_UNDEFINED;
}

// Creates the function object that carries `data` as its single data slot, where the wrapper reads
// it as data[0]. The function keeps its own reference, so the local duplicate is freed.
qjs::Value function_with_data(JSContext* ctx, JSCFunctionData* fn, const char* name, JSValueConst data) {
  JSValue d = JS_DupValue(ctx, data);
  qjs::Value out = qjs::Value::checked(ctx, JS_NewCFunctionData(ctx, fn, 0, 0, 1, &d));
  JS_FreeValue(ctx, d);
  qjs::Value label(ctx, JS_NewString(ctx, name));
  // Defining the property consumes the label, hence release(); otherwise it would be freed twice.
  JS_DefinePropertyValueStr(ctx, out.get(), "name", label.release(), JS_PROP_CONFIGURABLE);
  return out;
}

}  // namespace

// The order matters: the specific forms come first and string conversion accepts whatever is left.
// A null context gives an empty string.
std::string inspect_value(JSContext* ctx, JSValueConst value) {
  if (!ctx) return {};
  std::string text;
  if (buffer_text(ctx, value, &text)) return text;
  if (is_instance_of_global(ctx, value, "URL")) {
    return "URL { href: " + property_text(ctx, value, "href") + ", origin: " + property_text(ctx, value, "origin") +
           ", pathname: " + property_text(ctx, value, "pathname") + ", search: " +
           property_text(ctx, value, "search") + ", hash: " + property_text(ctx, value, "hash") + " }";
  }
  if (is_instance_of_global(ctx, value, "URLSearchParams")) {
    qjs::Value fn(ctx, JS_GetPropertyStr(ctx, value, "toString"));
    // When toString is not callable, JS_EXCEPTION serves as a marker with possibly nothing
    // pending, which is why the line that clears the exception first asks whether there is one.
    // Control then falls through to the general conversion.
    qjs::Value out(ctx, JS_IsFunction(ctx, fn.get()) ? JS_Call(ctx, fn.get(), value, 0, nullptr) : JS_EXCEPTION);
    if (!JS_IsException(out.get())) return "URLSearchParams { " + string_conversion(ctx, out.get()) + " }";
    if (JS_HasException(ctx)) JS_FreeValue(ctx, JS_GetException(ctx));
  }
  return string_conversion(ctx, value);
}

// Works on text already produced by inspect_value, and the whole text must parse: "12abc" gives
// "NaN" in both modes.
std::string format_number_text(const std::string& text, bool integer) {
  if (integer) {
    if (!is_integer_text(text)) return "NaN";
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Digits that don't fit 64 bits are rejected rather than wrapped: "9223372036854775808" is one
    // past the maximum and gives "NaN".
    if (ec != std::errc() || end != text.data() + text.size()) return "NaN";
    return std::to_string(v);
  }
  if (text.empty()) return "NaN";
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The end pointer catches trailing characters, and infinities count as "NaN" as well.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return "NaN";
  char buf[64];
  // Six significant digits: "3.14159265" becomes "3.14159" and "1234567" becomes "1.23457e+06".
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

namespace {

// The structured form of `value` that "%o" (show_hidden, four levels) and "%O" print.
std::string structured_text(JSContext* ctx, JSValueConst value, bool show_hidden) {
  // The inspector is a built-in script that evaluates to a function. Failures here and in the call
  // below throw to the caller of format_values.
  qjs::Value inspect = eval_builtin_script(ctx, "util/inspect");
  qjs::Value options = qjs::Value::checked(ctx, JS_NewObject(ctx));
  if (show_hidden) {
    options.set("showHidden", true);
    options.set("depth", 4);
  }
  JSValueConst args[2] = {value, options.get()};
  qjs::Value text = qjs::Value::checked(ctx, JS_Call(ctx, inspect.get(), JS_UNDEFINED, 2, args));
  return text.toString();
}

// "%j": the JSON text, "undefined" where JSON has none, "[Circular]" for a value that
// refers to itself.
std::string json_text(JSContext* ctx, JSValueConst value) {
  JSValue json = JS_JSONStringify(ctx, value, JS_UNDEFINED, JS_UNDEFINED);
  if (JS_IsException(json)) {
    qjs::Value error(ctx, JS_GetException(ctx));
    const std::string message = JS_IsObject(error.get()) ? qjs::Value(error["message"]).toString() : std::string();
    // The engine's message text is the only thing that tells a cycle from other failures, such as
    // a throwing toJSON; those are put back as the pending exception and rethrown.
    if (message.find("circular") != std::string::npos) return "[Circular]";
    JS_Throw(ctx, error.release());
    throw qjs::exception(ctx);
  }
  qjs::Value owned(ctx, json);
  return JS_IsUndefined(json) ? "undefined" : owned.toString();
}

}  // namespace

// Directives are expanded only when the first value is a string and others follow; a lone string
// comes back unchanged, so "100%%" keeps both signs. For example, ("%s is %d", "x", "42", "y")
// gives "x is 42 y": two arguments are consumed and the third is appended.
std::string format_values(JSContext* ctx, const std::vector<qjs::Value>& values) {
  if (values.empty()) return {};
  std::string out;
  size_t next = 0;
  if (JS_IsString(values[0].get()) && values.size() > 1) {
    const std::string format = inspect_value(ctx, values[0].get());
    next = 1;
    size_t i = 0;
    for (; i < format.size(); ++i) {
      const char c = format[i];
      // A "%" in last position has no directive letter after it and is copied as it is; this test
      // also keeps the read of format[i + 1] in range.
      if (c != '%' || i + 1 == format.size()) {
        out += c;
        continue;
      }
      const char d = format[i + 1];
      if (d == '%') {
        out += '%';
        ++i;
        continue;
      }
      // Only a directive takes an argument: any other "%" (a percent-encoded URL, "50%
      // off") is plain text and leaves the arguments to what follows.
      if (std::string_view("sdifjoOc").find(d) == std::string_view::npos) {
        out += c;
        continue;
      }
      ++i;
      // Once the arguments run out, the directive stays in the text: ("%s %s", "a") gives "a %s".
      if (next >= values.size()) {
        out += c;
        out += d;
        continue;
      }
      // Each directive consumes exactly one argument, including "%c", which prints nothing.
      JSValueConst arg = values[next++].get();
      switch (d) {
        case 'd':
        case 'i':
          out += format_number_text(inspect_value(ctx, arg), true);
          break;
        case 'f':
          out += format_number_text(inspect_value(ctx, arg), false);
          break;
        case 's':
          out += inspect_value(ctx, arg);
          break;
        case 'j':
          out += json_text(ctx, arg);
          break;
        case 'o':
        case 'O':
          out += structured_text(ctx, arg, d == 'o');
          break;
        default:  // 'c': a style for a browser's console, which a text line has no use for
          break;
      }
    }
  } else if (JS_IsString(values[0].get())) {
    return inspect_value(ctx, values[0].get());
  }
  // Appends the values no directive used, or all of them when the first is not a string. The
  // separator depends on `next` as well as `out`, so a space precedes a leftover value even if the
  // format expanded to nothing.
  for (; next < values.size(); ++next) {
    if (!out.empty() || next > 0) out += ' ';
    out += inspect_value(ctx, values[next].get());
  }
  return out;
}

qjs::Value build_util_module(const std::shared_ptr<qjs::Context>& context) {
  qjs::Context& c = *context;
  JSContext* ctx = c.ctx;
  qjs::Value module = c.newObject();
  module.set("noop", c.newFunction([](qjs::rest<qjs::Value>) -> qjs::Value { return qjs::Value(nullptr, JS_NULL); },
                                   "noop", 0));
  module.set("format", c.newFunction(
                           [](qjs::Context& cc, qjs::rest<qjs::Value> args) {
                             return format_values(cc.ctx, {args.begin(), args.end()});
                           },
                           "format", 0));
  // The first argument, the options, is skipped and has no influence on the text; with fewer than
  // two arguments the result is an empty string.
  module.set("formatWithOptions", c.newFunction(
                                      [](qjs::Context& cc, qjs::rest<qjs::Value> args) -> std::string {
                                        if (args.size() < 2) return {};
                                        return format_values(cc.ctx, {args.begin() + 1, args.end()});
                                      },
                                      "formatWithOptions", 0));
  // Gives the short text form, not the structured one behind "%o" and "%O". A call without
  // arguments formats undefined.
  module.set("inspect", c.newFunction(
                            [](qjs::Context& cc, qjs::rest<qjs::Value> args) {
                              return inspect_value(cc.ctx, args.empty() ? JS_UNDEFINED : args[0].get());
                            },
                            "inspect", 0));
  // A missing or non-function argument yields a default-constructed value instead of throwing;
  // callbackify does the same.
  module.set("promisify", c.newFunction(
                              [](qjs::Context& cc, qjs::rest<qjs::Value> args) -> qjs::Value {
                                if (args.empty() || !args[0].isFunction()) return {};
                                return function_with_data(cc.ctx, &promisified, "promisified", args[0].get());
                              },
                              "promisify", 0));
  module.set("callbackify", c.newFunction(
                                [](qjs::Context& cc, qjs::rest<qjs::Value> args) -> qjs::Value {
                                  if (args.empty() || !args[0].isFunction()) return {};
                                  return function_with_data(cc.ctx, &callbackified, "callbackified", args[0].get());
                                },
                                "callbackify", 0));
  module.set("types", eval_builtin_script(ctx, "util/types"));
  return module;
}

}  // namespace NodeCompat::Qjs
