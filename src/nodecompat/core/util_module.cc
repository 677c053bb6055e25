#include "nodecompat/core/util_module.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "nodecompat/core/builtin_script.h"
#include "script/engine/qjs.h"
#include "script/engine/value_to_string.h"

namespace NodeCompat::Qjs {

namespace {

// True when `value` is an instance of the global constructor `name`; false when that
// global is not a function.
bool is_instance_of_global(JSContext* ctx, JSValueConst value, const char* name) {
  if (!JS_IsObject(value)) return false;
  qjs::Value global(ctx, JS_GetGlobalObject(ctx));
  qjs::Value ctor(ctx, JS_GetPropertyStr(ctx, global.get(), name));
  if (JS_IsException(ctor.get())) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return false;
  }
  if (!JS_IsFunction(ctx, ctor.get())) return false;
  const int r = JS_IsInstanceOf(ctx, value, ctor.get());
  if (r < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return false;
  }
  return r == 1;
}

bool buffer_text(JSContext* ctx, JSValueConst value, std::string* out) {
  if (!is_instance_of_global(ctx, value, "Buffer")) return false;
  size_t offset = 0, length = 0, element = 0;
  qjs::Value array_buffer(ctx, JS_GetTypedArrayBuffer(ctx, value, &offset, &length, &element));
  if (JS_IsException(array_buffer.get())) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return false;
  }
  size_t size = 0;
  const uint8_t* data = JS_GetArrayBuffer(ctx, &size, array_buffer.get());
  if (!data && length > 0) {
    if (JS_HasException(ctx)) JS_FreeValue(ctx, JS_GetException(ctx));
    return false;
  }
  std::string text = "Buffer [";
  for (size_t i = 0; i < length && offset + i < size; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(data[offset + i]);
  }
  *out = text + "]";
  return true;
}

std::string property_text(JSContext* ctx, JSValueConst object, const char* name) {
  qjs::Value v = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, object, name));
  return v.toString();
}

std::string string_conversion(JSContext* ctx, JSValueConst value) {
  std::string text = value_to_string(qjs::Value::dup(ctx, value));
  if (JS_HasException(ctx)) JS_FreeValue(ctx, JS_GetException(ctx));
  return text;
}

bool is_integer_text(const std::string& text) {
  size_t i = text.starts_with("-") ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

qjs::Value global_promise_call(JSContext* ctx, const char* method, JSValueConst argument) {
  qjs::Value global(ctx, JS_GetGlobalObject(ctx));
  qjs::Value promise = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, global.get(), "Promise"));
  qjs::Value fn = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, promise.get(), method));
  JSValueConst args[1] = {argument};
  return qjs::Value::checked(ctx, JS_Call(ctx, fn.get(), promise.get(), 1, args));
}

std::vector<JSValueConst> raw_values(const std::vector<qjs::Value>& values) {
  std::vector<JSValueConst> raw;
  raw.reserve(values.size() + 1);
  for (const auto& v : values) raw.push_back(v.get());
  return raw;
}

qjs::Value make_promisified(qjs::Context& context, qjs::Value fn) {
  return context.newFunction(
      [fn](qjs::Context& c, qjs::This self, qjs::rest<qjs::Value> args) -> qjs::Value {
        JSContext* ctx = c.ctx;
        JSValue funcs[2];
        qjs::Value promise = qjs::Value::checked(ctx, JS_NewPromiseCapability(ctx, funcs));
        qjs::Value resolve(ctx, funcs[0]);
        qjs::Value reject(ctx, funcs[1]);
        qjs::Value callback = c.newFunction(
            [resolve, reject](qjs::Context& cc, qjs::rest<qjs::Value> cb) {
              JSContext* cx = cc.ctx;
              qjs::Value result;
              if (cb.empty() || cb[0].isNullish()) {
                if (cb.size() == 2) {
                  result = cb[1];
                } else if (cb.size() > 2) {
                  result = qjs::Value::checked(cx, JS_NewArray(cx));
                  for (size_t i = 1; i < cb.size(); ++i) {
                    if (JS_SetPropertyUint32(cx, result.get(), static_cast<uint32_t>(i - 1),
                                             JS_DupValue(cx, cb[i].get())) < 0)
                      throw qjs::exception(cx);
                  }
                }
                resolve.call<qjs::Value>(result);
              } else {
                reject.call<qjs::Value>(cb[0]);
              }
            },
            "callback", 0);
        std::vector<qjs::Value> call_args(args.begin(), args.end());
        call_args.push_back(callback);
        auto raw = raw_values(call_args);
        qjs::Value outcome(ctx, JS_Call(ctx, fn.get(), self.value.get(), static_cast<int>(raw.size()), raw.data()));
        if (JS_IsException(outcome.get())) {
          qjs::Value thrown(ctx, JS_GetException(ctx));
          reject.call<qjs::Value>(thrown);
        }
        return promise;
      },
      "promisified", 0);
}

qjs::Value make_callbackified(qjs::Context& context, qjs::Value fn) {
  return context.newFunction(
      [fn](qjs::Context& c, qjs::This self, qjs::rest<qjs::Value> args) -> qjs::Value {
        JSContext* ctx = c.ctx;
        if (args.empty() || !args.back().isFunction()) throw std::invalid_argument("callbackify requires a callback");
        qjs::Value callback = args.back();
        std::vector<qjs::Value> call_args(args.begin(), args.end() - 1);
        auto raw = raw_values(call_args);
        qjs::Value outcome(ctx, JS_Call(ctx, fn.get(), self.value.get(), static_cast<int>(raw.size()), raw.data()));
        qjs::Value promise;
        if (JS_IsException(outcome.get())) {
          qjs::Value thrown(ctx, JS_GetException(ctx));
          promise = global_promise_call(ctx, "reject", thrown.get());
        } else {
          promise = global_promise_call(ctx, "resolve", outcome.get());
        }
        qjs::Value then = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, promise.get(), "then"));
        if (!then.isFunction()) throw std::invalid_argument("callbackify expected a Promise-like result");
        qjs::Value on_fulfilled = c.newFunction(
            [callback](qjs::Context& cc, qjs::Value value) {
              JSValueConst cb_args[2] = {JS_NULL, value.get()};
              qjs::Value::checked(cc.ctx, JS_Call(cc.ctx, callback.get(), JS_UNDEFINED, 2, cb_args));
            },
            "", 1);
        qjs::Value on_rejected = c.newFunction(
            [callback](qjs::Context& cc, qjs::Value reason) {
              JSValueConst cb_args[1] = {reason.get()};
              qjs::Value::checked(cc.ctx, JS_Call(cc.ctx, callback.get(), JS_UNDEFINED, 1, cb_args));
            },
            "", 1);
        JSValueConst then_args[2] = {on_fulfilled.get(), on_rejected.get()};
        qjs::Value::checked(ctx, JS_Call(ctx, then.get(), promise.get(), 2, then_args));
        return {};
      },
      "callbackified", 0);
}

}  // namespace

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
    qjs::Value out(ctx, JS_IsFunction(ctx, fn.get()) ? JS_Call(ctx, fn.get(), value, 0, nullptr) : JS_EXCEPTION);
    if (!JS_IsException(out.get())) return "URLSearchParams { " + string_conversion(ctx, out.get()) + " }";
    if (JS_HasException(ctx)) JS_FreeValue(ctx, JS_GetException(ctx));
  }
  return string_conversion(ctx, value);
}

std::string format_number_text(const std::string& text, bool integer) {
  if (integer) {
    if (!is_integer_text(text)) return "NaN";
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return "NaN";
    return std::to_string(v);
  }
  if (text.empty()) return "NaN";
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return "NaN";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string format_directives(const std::string& format, const std::vector<std::string>& arguments) {
  size_t next = 0;
  std::string out;
  if (format.empty()) {
    for (size_t i = 0; i < arguments.size(); ++i) {
      if (i > 0) out += ' ';
      out += arguments[i];
    }
    return out;
  }
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char d = format[i + 1];
    ++i;
    if (d == '%') {
      out += '%';
      continue;
    }
    if (next >= arguments.size()) {
      out += '%';
      out += d;
      continue;
    }
    const std::string& arg = arguments[next++];
    switch (d) {
      case 'd':
      case 'i':
        out += format_number_text(arg, true);
        break;
      case 'f':
        out += format_number_text(arg, false);
        break;
      case 's':
      case 'j':
        out += arg;
        break;
      default:
        out += '%';
        out += d;
        break;
    }
  }
  for (; next < arguments.size(); ++next) out += ' ' + arguments[next];
  return out;
}

std::string format_values(JSContext* ctx, const std::vector<qjs::Value>& values) {
  if (values.empty()) return {};
  std::vector<std::string> texts;
  texts.reserve(values.size());
  for (const auto& v : values) texts.push_back(inspect_value(ctx, v.get()));
  if (JS_IsString(values[0].get())) {
    std::string format = texts[0];
    texts.erase(texts.begin());
    return format_directives(format, texts);
  }
  return format_directives({}, texts);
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
  module.set("formatWithOptions", c.newFunction(
                                      [](qjs::Context& cc, qjs::rest<qjs::Value> args) -> std::string {
                                        if (args.size() < 2) return {};
                                        return format_values(cc.ctx, {args.begin() + 1, args.end()});
                                      },
                                      "formatWithOptions", 0));
  module.set("inspect", c.newFunction(
                            [](qjs::Context& cc, qjs::rest<qjs::Value> args) {
                              return inspect_value(cc.ctx, args.empty() ? JS_UNDEFINED : args[0].get());
                            },
                            "inspect", 0));
  module.set("promisify", c.newFunction(
                              [](qjs::Context& cc, qjs::rest<qjs::Value> args) -> qjs::Value {
                                if (args.empty() || !args[0].isFunction()) return {};
                                return make_promisified(cc, args[0]);
                              },
                              "promisify", 0));
  module.set("callbackify", c.newFunction(
                                [](qjs::Context& cc, qjs::rest<qjs::Value> args) -> qjs::Value {
                                  if (args.empty() || !args[0].isFunction()) return {};
                                  return make_callbackified(cc, args[0]);
                                },
                                "callbackify", 0));
  module.set("types", eval_builtin_script(ctx, "util/types"));
  return module;
}

}  // namespace NodeCompat::Qjs
