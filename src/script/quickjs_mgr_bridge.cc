// The script-visible bridge: the ES module "plim" (registerHandler, unregisterHandler,
// emit, on, off) and the global PlimBridge (emit, isConnected), over the manager's
// handler and listener registries.
#include <stdexcept>

#include "common/bounded_json.h"
#include "common/utf.h"
#include "engine/qjs.h"
#include "nodecompat/install/node_module_loader.h"
#include "script/native_module_installers.h"
#include "script/quickjs_mgr.h"
#include "script/quickjs_mgr_internal.h"

using namespace quickjs_mgr;

namespace {

// The JSON text of an emitted payload: "null" without one or for undefined and null,
// "undefined" when the serialisation gives undefined (a function, a symbol). A failing
// serialisation throws qjs::exception.
std::string emit_payload(qjs::Context& context, const qjs::rest<qjs::Value>& rest) {
  if (rest.empty() || rest[0].isNullish()) return "null";
  return json_text(context.ctx, rest[0].get());
}

// Hands the event on, or answers false when it could not reach the page: payload text that
// nests deeper than any outside JSON may is refused by the page's side. A lone surrogate in
// the name becomes U+FFFD, as in every text the program writes as UTF-8 (in the payload,
// JSON.stringify escapes it, and the page's side reads the escape the same way).
bool send_event(const ScriptEventEmitter& emitter, std::string name, const std::string& payload) {
  if (!json_depth_within(payload)) return false;
  replace_lone_surrogates(name);
  emitter(name, payload);
  return true;
}

}  // namespace

namespace quickjs_mgr {

std::string json_text(JSContext* ctx, JSValueConst value) {
  qjs::Value json = qjs::Value::checked(ctx, JS_JSONStringify(ctx, value, JS_UNDEFINED, JS_UNDEFINED));
  if (json.isUndefined()) return "undefined";
  return json.toString();
}

}  // namespace quickjs_mgr

void QuickjsMgr::install_bridge() {
  if (!context) return;
  install_sqlite_module(context);
  install_process_module(context);
  install_workspace_module(context);

  qjs::Context& c = *context;
  c.addModule("plim")
      .function("registerHandler",
                [this](qjs::Context& cx, qjs::Value name, qjs::Value handler) {
                  if (!name.isString() || !handler.isFunction() || name.as<std::string>().empty())
                    throw std::invalid_argument("registerHandler(name, function) required");
                  handlers[name.as<std::string>()] = std::move(handler);
                  return qjs::Value(cx.ctx, JS_NULL);
                })
      .function("unregisterHandler",
                [this](qjs::Value name) {
                  if (!name.isString()) throw std::invalid_argument("handler name must be a string");
                  return handlers.erase(name.as<std::string>()) > 0;
                })
      .function("emit",
                [this](qjs::Context& cx, qjs::Value name, qjs::rest<qjs::Value> rest) {
                  if (!name.isString()) throw std::invalid_argument("event name must be a string");
                  const std::string text = name.as<std::string>();
                  if (text.empty()) throw std::invalid_argument("event name must not be empty");
                  if (!event_emitter) return false;
                  return send_event(event_emitter, text, emit_payload(cx, rest));
                })
      .function("on",
                [this](qjs::Value name, qjs::Value listener) {
                  if (!name.isString() || !listener.isFunction() || name.as<std::string>().empty())
                    throw std::invalid_argument("on(name, function) required");
                  auto& list = listeners[name.as<std::string>()];
                  for (const auto& existing : list)
                    if (JS_IsStrictEqual(listener.context(), existing.get(), listener.get())) return listener;
                  list.push_back(listener);
                  return listener;
                })
      .function("off", [this](qjs::Value name, qjs::rest<qjs::Value> rest) {
        if (!name.isString()) throw std::invalid_argument("event name must be a string");
        auto it = listeners.find(name.as<std::string>());
        if (it == listeners.end()) return false;
        if (rest.empty() || rest[0].isUndefined()) {
          listeners.erase(it);
          return true;
        }
        const qjs::Value& listener = rest[0];
        if (!listener.isFunction()) throw std::invalid_argument("off handler must be a function");
        auto& list = it->second;
        const size_t before = list.size();
        std::erase_if(list, [&](const qjs::Value& v) { return JS_IsStrictEqual(listener.context(), v.get(), listener.get()); });
        const bool removed = list.size() != before;
        if (list.empty()) listeners.erase(it);
        return removed;
      });

  qjs::Value bridge = c.newObject();
  bridge.set("emit", c.newFunction(
                         [this](qjs::Context& cx, qjs::Value name, qjs::rest<qjs::Value> rest) {
                           if (!event_emitter) return false;
                           const std::string text = name.toString();
                           if (text.empty()) return false;
                           std::string payload;
                           try {
                             payload = emit_payload(cx, rest);
                           } catch (const qjs::exception&) {
                             JS_FreeValue(cx.ctx, JS_GetException(cx.ctx));
                             payload = "null";
                           } catch (const std::exception&) {
                             payload = "null";
                           }
                           return send_event(event_emitter, text, payload);
                         },
                         "emit"));
  bridge.set("isConnected", c.newFunction([this]() { return static_cast<bool>(event_emitter); }, "isConnected"));
  c.global().set("PlimBridge", std::move(bridge));
  // The host's modules are ES modules; a require of one, from any CommonJS file, names the
  // import to use.
  NodeCompat::Qjs::set_import_only_modules(context, {"plim", "plim:sqlite", "plim:process", "plim:workspace"});
}
