#pragma once

// The `tray` script module: one notification icon per process with a menu built from a
// plain script array. Script functions are held in shared holders that can all be
// disarmed at once; replaced menus and closed trays are freed only at the frame's
// collection, when no tray callback is running, since a callback may replace or close
// the very menu or tray that is dispatching it.
#include <quickjs.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/qjs_fwd.h"
#include "platform/tray/native_menu.h"
#include "platform/tray/tray_entry.h"

void install_tray_module(std::shared_ptr<qjs::Context> context);

namespace Tray::Qjs {

// A script function held for native code, with its own reference. Usable while its
// context is set and its value is not undefined.
class JsCallback {
 public:
  JsCallback(JSContext* context, JSValueConst function);
  ~JsCallback();
  JsCallback(const JsCallback&) = delete;
  JsCallback& operator=(const JsCallback&) = delete;

  bool usable() const { return context_ && !JS_IsUndefined(value_); }
  // Frees the function and forgets the context: no later call reaches the engine.
  void release();

  JSContext* context() const { return context_; }
  JSValueConst value() const { return value_; }

 private:
  JSContext* context_;
  JSValue value_;
};

// Calls the holder's function with `this` undefined; a throw is logged under `kind` and
// goes no further.
void invoke_callback(const std::shared_ptr<JsCallback>& holder, int argc, JSValue* argv, const std::string& kind);

// The entries described by a script array (anything else gives none).
Entries parse_menu(JSContext* ctx, JSValueConst value);
// The description of a built menu, as `inspect` returns it.
JSValue inspect_menu(JSContext* ctx, const std::vector<MenuItem>& items);

// Frees retired trays and menus unless a tray callback is running (once per frame).
void collect_retired();
// Runs the trays' pending bus events: clicks, menu choices and registrations (once per
// frame, right after the collection).
void dispatch_events();
// Backend shutdown: closes the tray and disarms every script function the module holds.
void clear_callbacks();

}  // namespace Tray::Qjs
