/*
 * Registers the script functions that drive TrackerMgr and turns their QuickJS arguments into C++
 * strings, flags and JSON. Arguments are converted in full before the manager is called, so a
 * conversion that throws leaves the manager untouched by that call. Script errors travel through
 * this code as qjs::exception, raised after QuickJS has recorded the error in the context. Nested
 * values go through one recursive converter, which valueToJson creates afresh for each top-level
 * value.
 */
#include "analytics/tracker_module.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "analytics/tracker_mgr.h"
#include "engine/qjs.h"
#include "engine/value_to_string.h"

namespace tracker {
namespace {

using nlohmann::json;
using Args = qjs::rest<qjs::Value>;

// Wraps the property reads below: a getter or proxy can run script code there and throw.
qjs::Value checked(JSContext* ctx, JSValue value) { return qjs::Value::checked(ctx, value); }

using NodeCompat::Qjs::text_or_empty;

// Follows the script rules for 32-bit integers: fractions are cut off and larger values wrap, so
// 8080.9 gives 8080 and 4294967297 gives 1. An object may run its own conversion code, which can
// throw.
int32_t to_int32(JSContext* ctx, JSValueConst value) {
  int32_t out = 0;
  if (JS_ToInt32(ctx, &out, value) < 0) throw qjs::exception(ctx);
  return out;
}

// Accepts the boolean true alone; 1 or "true" counts as false.
bool is_true(JSValueConst value) { return JS_IsBool(value) && JS_VALUE_GET_BOOL(value); }

qjs::Value null_result(qjs::Context& cx) { return qjs::Value(cx.ctx, JS_NULL); }

// Builds the whole batch before returning it, so one element that throws, such as null, whose
// properties cannot be read, drops all the events of the call.
std::vector<std::pair<std::string, json>> events_of(JSContext* ctx, JSValueConst list) {
  const int32_t length = to_int32(ctx, checked(ctx, JS_GetPropertyStr(ctx, list, "length")).get());
  std::vector<std::pair<std::string, json>> events;
  for (int32_t i = 0; i < length; ++i) {
    const qjs::Value element = checked(ctx, JS_GetPropertyUint32(ctx, list, static_cast<uint32_t>(i)));
    const qjs::Value name = checked(ctx, JS_GetPropertyStr(ctx, element.get(), "name"));
    const qjs::Value params = checked(ctx, JS_GetPropertyStr(ctx, element.get(), "params"));
    events.emplace_back(text_or_empty(ctx, name.get()),
                        params.isObject() ? valueToJson(ctx, params.get()) : json::object());
  }
  return events;
}

// Reads every option before calling the manager. Getters on the options object run in the order of
// these reads.
void init(JSContext* ctx, const qjs::Value& options) {
  auto property = [&](const qjs::Value& object, const char* name) {
    return checked(ctx, JS_GetPropertyStr(ctx, object.get(), name));
  };
  const std::string measurement_id = text_or_empty(ctx, property(options, "measurementId").get());
  const std::string api_secret = text_or_empty(ctx, property(options, "apiSecret").get());
  const bool debug = is_true(property(options, "debug").get());
  const bool debug_mode = is_true(property(options, "debugMode").get());
  const qjs::Value storage = property(options, "storageDirectory");
  const bool existing_user = is_true(property(options, "existingUser").get());
  const qjs::Value proxy = property(options, "proxy");
  std::string proxy_host;
  int32_t proxy_port = 0;
  if (proxy.isObject()) {
    const qjs::Value host = property(proxy, "host");
    const qjs::Value port = property(proxy, "port");
    // There is no conversion between types here: a port given as the string "8080" leaves
    // proxy_port at 0, and a host that is not a string leaves proxy_host empty.
    if (host.isString()) proxy_host = host.toString();
    if (JS_IsNumber(port.get())) proxy_port = to_int32(ctx, port.get());
  }
  TrackerMgr::GetInstance()->init(measurement_id, api_secret, debug, debug_mode, proxy_host, proxy_port,
                                  storage.isString() ? storage.toString() : std::string(), existing_user);
}

}  // namespace

namespace {

// Script values to JSON. A value that contains itself, or nests deeper than any report
// needs, is refused with a script error: the walk would otherwise recurse until the
// native stack runs out.
class JsonConverter {
 public:
  explicit JsonConverter(JSContext* ctx) : ctx_(ctx) {}

  json convert(JSValueConst value) {
    if (JS_IsString(value)) {
      size_t length = 0;
      const char* text = JS_ToCStringLen(ctx_, &length, value);
      if (!text) throw qjs::exception(ctx_);
      // The explicit length keeps NUL characters inside the text. The copy must be made before
      // JS_FreeCString releases the buffer.
      std::string out(text, length);
      JS_FreeCString(ctx_, text);
      return out;
    }
    if (JS_IsNumber(value)) {
      double number = 0;
      JS_ToFloat64(ctx_, &number, value);
      // Integral and inside int64: [-2^63, 2^63).
      if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0 &&
          number < 9223372036854775808.0) {
        // The cast is defined only inside the range tested above; 2^63 is an exact double but one
        // more than int64 can hold. So 3.0 becomes the integer 3, while 2.5, 1e300, NaN and the
        // infinities stay doubles.
        return static_cast<int64_t>(number);
      }
      return number;
    }
    if (JS_IsBool(value)) return static_cast<bool>(JS_VALUE_GET_BOOL(value));
    // Functions pass this test as objects and give their enumerable own properties, usually {}. No
    // toJSON method is called, so a Date also becomes {} rather than a string.
    if (!JS_IsObject(value)) return nullptr;
    // Pushes the value for the time its members are converted; the pop below must match it, or a
    // later sibling would be taken for a descendant.
    enter(value);
    json out = JS_IsArray(value) ? array(value) : object(value);
    ancestors_.pop_back();
    return out;
  }

 private:
  static constexpr size_t kMaxDepth = 1000;

  // Compares with the containers on the current path, not with all those seen: {a: x, b: x} is
  // accepted and x is converted twice, while an x that holds itself is refused.
  void enter(JSValueConst value) {
    const void* self = JS_VALUE_GET_PTR(value);
    for (const void* ancestor : ancestors_) {
      if (ancestor == self) {
        JS_ThrowTypeError(ctx_, "Converting circular structure to JSON");
        throw qjs::exception(ctx_);
      }
    }
    // Tested before the push, so 1000 nested containers pass and the 1001st is refused.
    if (ancestors_.size() >= kMaxDepth) {
      JS_ThrowRangeError(ctx_, "Maximum call stack size exceeded");
      throw qjs::exception(ctx_);
    }
    ancestors_.push_back(self);
  }

  // The length is read once, before any element getter runs. Holes read as undefined and become
  // null, so [1,,3] gives [1,null,3].
  json array(JSValueConst value) {
    const int32_t length = to_int32(ctx_, checked(ctx_, JS_GetPropertyStr(ctx_, value, "length")).get());
    json out = json::array();
    for (int32_t i = 0; i < length; ++i) {
      const qjs::Value element = checked(ctx_, JS_GetPropertyUint32(ctx_, value, static_cast<uint32_t>(i)));
      out.push_back(convert(element.get()));
    }
    return out;
  }

  json object(JSValueConst object) {
    JSContext* ctx = ctx_;
    JSPropertyEnum* names = nullptr;
    uint32_t count = 0;
    json out = json::object();
    if (JS_GetOwnPropertyNames(ctx, &names, &count, object, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) {
      // Taking the pending exception clears it from the context. An object whose keys cannot be
      // listed thus becomes {}, whereas a member that throws when read ends the whole conversion.
      JS_FreeValue(ctx, JS_GetException(ctx));
      return out;
    }
    // Frees the key list on every way out, including a throw from a getter or from a nested
    // convert.
    struct Release {
      JSContext* ctx;
      JSPropertyEnum* names;
      uint32_t count;
      ~Release() { JS_FreePropertyEnum(ctx, names, count); }
    } release{ctx, names, count};
    for (uint32_t i = 0; i < count; ++i) {
      const char* key = JS_AtomToCString(ctx, names[i].atom);
      if (!key) throw qjs::exception(ctx);
      std::string name(key);
      JS_FreeCString(ctx, key);
      const qjs::Value member = checked(ctx, JS_GetProperty(ctx, object, names[i].atom));
      out[name] = convert(member.get());
    }
    return out;
  }

  JSContext* ctx_;
  // Containers being converted, outermost first. The addresses are compared and not dereferenced.
  std::vector<const void*> ancestors_;
};

}  // namespace

// A throw leaves entries in ancestors_, so a converter must not be reused after one; a new one per
// call starts empty.
json valueToJson(JSContext* ctx, JSValueConst value) { return JsonConverter(ctx).convert(value); }

}  // namespace tracker

void install_tracker_bindings(std::shared_ptr<qjs::Context> context) {
  if (!context) return;
  using tracker::Args;
  // Looks the manager up when a script calls, not when the module is installed.
  auto mgr = [] { return TrackerMgr::GetInstance(); };
  qjs::Context::Module& module = context->addModule("tracker");
  module
      .function("init",
                [](qjs::Context& cx, Args args) {
                  if (!args.empty() && args[0].isObject()) tracker::init(cx.ctx, args[0]);
                  return tracker::null_result(cx);
                })
      .function("setEnabled",
                [mgr](qjs::Context& cx, qjs::Value on) {
                  // JS_ToBool gives -1 on an exception, which counts as off here. Other values
                  // follow script truthiness, so 1 switches it on, unlike the flags of init.
                  mgr()->setEnabled(JS_ToBool(cx.ctx, on.get()) > 0);
                  return tracker::null_result(cx);
                })
      .function("setActive",
                [mgr](qjs::Context& cx, qjs::Value on) {
                  mgr()->setActive(JS_ToBool(cx.ctx, on.get()) > 0);
                  return tracker::null_result(cx);
                })
      .function("setAppTitle",
                [mgr](qjs::Context& cx, std::string title) {
                  mgr()->setAppTitle(title);
                  return tracker::null_result(cx);
                })
      .function("setUserProperty",
                [mgr](qjs::Context& cx, Args args) {
                  // The first argument is converted before the count is checked.
                  const std::string key = args.empty() ? std::string() : args[0].toString();
                  if (args.size() < 2) {
                    // Records the error in the context first; the C++ throw then carries it out. A
                    // call with one argument reports 2 expected and 1 received.
                    JS_ThrowTypeError(cx.ctx, "Expected at least %lu arguments but received %d", 2ul,
                                      static_cast<int>(args.size()));
                    throw qjs::exception(cx.ctx);
                  }
                  mgr()->setUserProperty(key, args[1].toString());
                  return tracker::null_result(cx);
                })
      .function("setUserProperties",
                [mgr](qjs::Context& cx, Args args) {
                  if (!args.empty() && args[0].isObject()) {
                    mgr()->setUserProperties(tracker::valueToJson(cx.ctx, args[0].get()));
                  }
                  return tracker::null_result(cx);
                })
      .function("startSession",
                [mgr](qjs::Context& cx, Args) {
                  mgr()->startSession();
                  return tracker::null_result(cx);
                })
      .function("pageView",
                [mgr](qjs::Context& cx, std::string page) {
                  mgr()->pageView(page);
                  return tracker::null_result(cx);
                })
      .function("fireEvent",
                [mgr](qjs::Context& cx, Args args) {
                  // A call without arguments sends nothing, but one without a params object still
                  // fires, with {} as its params.
                  if (args.empty()) return tracker::null_result(cx);
                  const std::string name = tracker::text_or_empty(cx.ctx, args[0].get());
                  const nlohmann::json params = args.size() > 1 && args[1].isObject()
                                                    ? tracker::valueToJson(cx.ctx, args[1].get())
                                                    : nlohmann::json::object();
                  mgr()->fireEvent(name, params);
                  return tracker::null_result(cx);
                })
      .function("fireEvents", [mgr](qjs::Context& cx, Args args) {
        // Anything but a real array is ignored without an error, even an object that has a length.
        if (!args.empty() && JS_IsArray(args[0].get())) mgr()->fireEvents(tracker::events_of(cx.ctx, args[0].get()));
        return tracker::null_result(cx);
      });
}
