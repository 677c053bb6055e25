/*
 * Gives scripts one tray icon with a menu and carries its clicks back into script functions.
 * parse_menu turns script arrays into native entries whose closures hold JsCallback objects,
 * inspect_menu turns the native menu back into script objects, and invoke_callback makes the
 * script calls. Since a script can close the tray or replace the menu from inside a callback, the
 * old objects move to retired lists, which collect_retired prunes once no callback runs.
 * clear_callbacks must run while the script context still lives, because it frees the remaining
 * script references.
 */
#include "modules/desktop/tray_module.h"

#include <functional>
#include <unordered_set>
#include <utility>

#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"
#include "engine/qjs.h"
#include "nodecompat/core/script_gate.h"
#include "platform/tray/tray.h"

namespace Tray::Qjs {
namespace {

// The executable's own icon resource, asked for before the system's application icon.
constexpr int kExecutableIconId = 101;

// A tray that has been taken out of use but may still be on the call stack.
struct RetiredTray {
  std::unique_ptr<::Tray::Tray> tray;
  // Set when the close was only requested; release_retired then still has to call close.
  bool close_pending = false;
};

struct State {
  std::unique_ptr<::Tray::Tray> current;
  // The context that created the tray; exit called from another context leaves the tray alone.
  JSContext* owner = nullptr;
  std::shared_ptr<JsCallback> click;
  std::shared_ptr<JsCallback> double_click;
  std::shared_ptr<JsCallback> right_click;
  // How many script calls made by invoke_callback are nested right now; above 0, collect_retired
  // frees nothing.
  int callback_depth = 0;
  std::vector<RetiredTray> retired_trays;
  std::vector<Entries> retired_menus;
  // Raw pointers entered by the JsCallback constructor and removed by its destructor, so that
  // release_js_callbacks also reaches holders buried in menu closures.
  std::unordered_set<JsCallback*> live;
  bool ever_created = false;
};

// Never destroyed: what it holds is released by clear_callbacks while the context lives.
State& state() {
  static auto* s = new State;
  return *s;
}

// Takes the pending exception off the context. Converting it to text can throw again, for example
// in a script's own toString; that second exception is dropped as well, so that none is left
// pending.
std::string exception_text(JSContext* ctx) {
  JSValue exception = JS_GetException(ctx);
  const char* text = JS_ToCString(ctx, exception);
  JS_FreeValue(ctx, exception);
  if (!text) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return "<exception>";
  }
  std::string out = text;
  JS_FreeCString(ctx, text);
  return out;
}

// The slot is looked up at the moment of the click, so the handler registered last is the one that
// runs.
std::function<void()> relay(std::shared_ptr<JsCallback> State::*slot, const char* kind) {
  return [slot, kind] { invoke_callback(state().*slot, 0, nullptr, kind); };
}

// Runs after createTray and after each successful `on`, so handlers may be registered before or
// after the tray is made. A slot without a handler gets an empty function.
void wire_callbacks() {
  State& s = state();
  if (!s.current) return;
  auto wire = [&](std::shared_ptr<JsCallback> State::*slot, const char* kind) -> std::function<void()> {
    const auto& holder = s.*slot;
    return holder && holder->usable() ? relay(slot, kind) : std::function<void()>();
  };
  s.current->on_click = wire(&State::click, "click");
  s.current->on_double_click = wire(&State::double_click, "double-click");
  s.current->on_right_click = wire(&State::right_click, "right-click");
}

// Needs a current tray. Its entries are read before the tray is moved away; afterwards there is no
// current tray, so createTray may be called again at once.
void retire_current(bool close_pending) {
  State& s = state();
  s.retired_menus.push_back(s.current->entries());
  s.retired_trays.push_back({std::move(s.current), close_pending});
  s.owner = nullptr;
}

void exit_tray() {
  State& s = state();
  // Inside a callback or the tray's own dispatch the close is only requested, and a later
  // release_retired completes it.
  const bool busy = s.callback_depth > 0 || s.current->is_dispatching();
  if (busy) {
    s.current->request_close();
  } else {
    s.current->close();
  }
  retire_current(busy);
}

// Trays still dispatching are passed over and wait for a later call, even with `free_all`.
void release_retired(bool free_all) {
  State& s = state();
  for (auto it = s.retired_trays.begin(); it != s.retired_trays.end();) {
    if (it->tray->is_dispatching()) {
      ++it;
      continue;
    }
    if (it->close_pending) it->tray->close();
    it = s.retired_trays.erase(it);
  }
  // The newest retired menu is normally kept: of three, the first two go. With `free_all` none
  // stays.
  const size_t keep = free_all ? 0 : 1;
  if (s.retired_menus.size() > keep)
    s.retired_menus.erase(s.retired_menus.begin(), s.retired_menus.end() - static_cast<std::ptrdiff_t>(keep));
}

// The holders live on, emptied, in the closures that own them; their destructors then find nothing
// left to free.
void release_js_callbacks() {
  for (JsCallback* holder : state().live) holder->release();
}

// Reads `name` of `object`; an engine failure (a throwing getter) becomes the script's
// exception.
qjs::Value property(JSContext* ctx, JSValueConst object, const char* name) {
  return qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, object, name));
}

// Other truthy values do not count: a `disabled` of 1 leaves the entry enabled.
bool exactly_true(const qjs::Value& value) { return JS_IsBool(value.get()) && JS_ToBool(value.context(), value.get()); }

// The first matching shape decides: a separator type, an items array, a boolean `checked`, a click
// function, else a plain label. An entry with `checked` false and a click function is thus a
// toggle that starts off, while a click beside an items array is ignored. A throwing getter ends
// the whole parse.
std::shared_ptr<TrayEntry> parse_entry(JSContext* ctx, JSValueConst element) {
  const qjs::Value type = property(ctx, element, "type");
  if (type.isString() && type.toString() == "separator") return std::make_shared<Separator>();
  const qjs::Value label_value = property(ctx, element, "label");
  const std::string label = label_value.isString() ? label_value.toString() : std::string();
  const qjs::Value items = property(ctx, element, "items");
  const qjs::Value click = property(ctx, element, "click");
  std::shared_ptr<TrayEntry> entry;
  if (JS_IsArray(items.get())) {
    auto submenu = std::make_shared<Submenu>(label);
    submenu->set_children(parse_menu(ctx, items.get()));
    entry = submenu;
  } else if (const qjs::Value checked = property(ctx, element, "checked"); JS_IsBool(checked.get())) {
    std::function<void(bool)> callback = [](bool) {};
    if (click.isFunction()) {
      // The closure shares ownership of the holder, so the script function stays referenced while
      // the entry exists, unless it is released earlier.
      auto holder = std::make_shared<JsCallback>(ctx, click.get());
      callback = [holder](bool value) {
        JSValue argument = JS_NewBool(holder->context(), value);
        invoke_callback(holder, 1, &argument, "toggle");
      };
    }
    entry = std::make_shared<Toggle>(label, JS_ToBool(ctx, checked.get()) != 0, std::move(callback));
  } else if (click.isFunction()) {
    auto holder = std::make_shared<JsCallback>(ctx, click.get());
    entry = std::make_shared<Button>(label, [holder] { invoke_callback(holder, 0, nullptr, "button"); });
  } else {
    entry = std::make_shared<Label>(label);
  }
  if (exactly_true(property(ctx, element, "disabled"))) entry->set_disabled(true);
  if (exactly_true(property(ctx, element, "default"))) entry->set_default(true);
  const qjs::Value accelerator = property(ctx, element, "accelerator");
  if (accelerator.isString()) {
    std::string text = accelerator.toString();
    if (!text.empty()) entry->set_accelerator(std::move(text));
  }
  return entry;
}

// Consumes `value`: JS_SetPropertyStr frees it even when it fails, so callers must not free it
// again.
void set_property(JSContext* ctx, JSValueConst object, const char* name, JSValue value) {
  if (JS_IsException(value) || JS_SetPropertyStr(ctx, object, name, value) < 0) throw qjs::exception(ctx);
}

void set_flags(JSContext* ctx, JSValueConst object, bool checked, bool disabled, bool is_default) {
  set_property(ctx, object, "checked", JS_NewBool(ctx, checked));
  set_property(ctx, object, "disabled", JS_NewBool(ctx, disabled));
  set_property(ctx, object, "default", JS_NewBool(ctx, is_default));
}

// The script's label back from the protocol's: the accelerator after the first tab, and
// every doubled "_" single again.
std::pair<std::string, std::string> split_label(const std::string& text) {
  // Without a tab this is npos, and substr then takes the whole text as the label.
  const size_t tab = text.find('\t');
  const std::string shown = text.substr(0, tab);
  std::string label;
  // "Save__as" becomes "Save_as". Of three underscores in a row the first two become one and the
  // third stays, which gives two.
  for (size_t i = 0; i < shown.size(); ++i) {
    label += shown[i];
    if (shown[i] == '_' && i + 1 < shown.size() && shown[i + 1] == '_') ++i;
  }
  return {label, tab == std::string::npos ? std::string() : text.substr(tab + 1)};
}

qjs::Value null_value(qjs::Context& cx) { return qjs::Value(cx.ctx, JS_NULL); }

using Args = qjs::rest<qjs::Value>;

// Answers false while a tray exists. A tooltip that is not empty also serves as the tray's
// identifier; otherwise both are "Tray".
bool create_tray(qjs::Context& cx, const Args& args) {
  State& s = state();
  if (s.current) {
    engine_log()->error("[QjsTray] Tray already created. Call exit() first.");
    return false;
  }
  std::string identifier = "Tray";
  std::string icon_path;
  if (!args.empty() && args[0].isObject()) {
    const qjs::Value icon = args[0]["icon"];
    if (icon.isString()) icon_path = icon.toString();
    const qjs::Value tooltip = args[0]["tooltip"];
    if (tooltip.isString() && !tooltip.toString().empty()) identifier = tooltip.toString();
  }
  try {
    IconHandle icon = icon_path.empty() ? IconHandle() : IconHandle::from_file(icon_path);
    // Each fallback is tried only when the step before gave no handle, so an icon file that yields
    // none does not stop the creation.
    if (!icon.has_handle()) icon = IconHandle::from_resource(kExecutableIconId);
    if (!icon.has_handle()) icon = IconHandle::from_resource(kApplicationIconId);
    s.current = std::make_unique<::Tray::Tray>(identifier, std::move(icon));
    // Stays true after exit, so dispatch_events goes on working for the rest of the process.
    s.ever_created = true;
    s.current->set_tooltip(identifier);
    s.owner = cx.ctx;
    wire_callbacks();
    engine_log()->info("[QjsTray] Tray created: {}", log_text(identifier));
    return true;
  } catch (const std::exception& e) {
    engine_log()->error("[QjsTray] Failed to create tray: {}", log_text(e.what()));
    // A tray that failed partway, for example in set_tooltip, is dropped so that a later
    // createTray can try again.
    s.current.reset();
    s.owner = nullptr;
    return false;
  }
}

bool set_menu(qjs::Context& cx, const Args& args) {
  State& s = state();
  if (!s.current) {
    engine_log()->error("[QjsTray] No tray instance. Call createTray() first.");
    return false;
  }
  if (args.empty() || !JS_IsArray(args[0].get())) return false;
  // Parsed before anything is changed: if a getter throws, the menu shown so far stays in place.
  Entries entries = parse_menu(cx.ctx, args[0].get());
  // The old entries may own the callback that is calling setMenu right now, so they are retired
  // instead of freed here.
  s.retired_menus.push_back(s.current->entries());
  s.current->set_entries(std::move(entries));
  return true;
}

// Each event has one slot, and a new handler replaces the old one. No tray is needed yet. For an
// unknown name the holder goes away on return and gives the function back.
bool on_event(qjs::Context& cx, const Args& args) {
  if (args.size() < 2 || !args[0].isString() || !args[1].isFunction()) return false;
  auto holder = std::make_shared<JsCallback>(cx.ctx, args[1].get());
  const std::string name = args[0].toString();
  State& s = state();
  if (name == "click") {
    s.click = std::move(holder);
  } else if (name == "double-click") {
    s.double_click = std::move(holder);
  } else if (name == "right-click") {
    s.right_click = std::move(holder);
  } else {
    engine_log()->error("[QjsTray] Unknown event: {}", log_text(name));
    return false;
  }
  wire_callbacks();
  return true;
}

// Answers null both without a tray and when the tray reports no valid bounds.
qjs::Value get_bounds(qjs::Context& cx) {
  State& s = state();
  if (!s.current) return null_value(cx);
  const TrayBounds bounds = s.current->get_bounds();
  if (!bounds.valid) return null_value(cx);
  qjs::Value out = cx.newObject();
  out.set("x", bounds.x);
  out.set("y", bounds.y);
  out.set("width", bounds.width);
  out.set("height", bounds.height);
  return out;
}

qjs::Value inspect_tray(qjs::Context& cx) {
  State& s = state();
  if (!s.current) return null_value(cx);
  static const std::vector<MenuItem> kNoItems;
  const auto& menu = s.current->menu();
  qjs::Value out = cx.newObject();
  qjs::Value items = qjs::Value::checked(cx.ctx, inspect_menu(cx.ctx, menu ? *menu : kNoItems));
  set_property(cx.ctx, out.get(), "items", items.release());
  return out;
}

qjs::Value exit_export(qjs::Context& cx) {
  State& s = state();
  // The script gets null whether or not a tray was closed.
  if (s.current && s.owner == cx.ctx) {
    exit_tray();
    engine_log()->info("[QjsTray] Tray destroyed");
  }
  return null_value(cx);
}

}  // namespace

// Takes a reference of its own, so the script may drop the function after handing it over.
JsCallback::JsCallback(JSContext* context, JSValueConst function)
    : context_(context), value_(JS_DupValue(context, function)) {
  state().live.insert(this);
}

JsCallback::~JsCallback() {
  state().live.erase(this);
  release();
}

// May run more than once: the first call frees the function and clears both fields, so a
// destructor running after release_js_callbacks no longer touches the context.
void JsCallback::release() {
  if (context_ && !JS_IsUndefined(value_)) JS_FreeValue(context_, value_);
  context_ = nullptr;
  value_ = JS_UNDEFINED;
}

// Runs the script function and logs what it throws, which also clears the pending exception. An
// empty or no longer usable holder is ignored.
void invoke_callback(const std::shared_ptr<JsCallback>& holder, int argc, JSValue* argv, const std::string& kind) {
  if (!holder || !holder->usable()) return;
  // `holder` may refer to a slot in State that the script overwrites with `on` during the call;
  // this copy keeps the original holder alive.
  const std::shared_ptr<JsCallback> keep = holder;
  JSContext* ctx = keep->context();
  // A separate reference, because a release of the holder during the call would free the holder's
  // own one.
  JSValue function = JS_DupValue(ctx, keep->value());
  State& s = state();
  // Tells exit_tray and collect_retired that script code is on the stack.
  ++s.callback_depth;
  JSValue result = NodeCompat::Qjs::call_script(ctx, function, JS_UNDEFINED, argc, argv);
  --s.callback_depth;
  if (JS_IsException(result)) engine_log()->error("[QjsTray] {} callback threw: {}",
                                                  kind, log_text(exception_text(ctx)));
  JS_FreeValue(ctx, result);
  JS_FreeValue(ctx, function);
}

// Elements that are not objects are skipped, so an array of null, one object and 5 gives one
// entry. A value that is not an array gives none.
Entries parse_menu(JSContext* ctx, JSValueConst value) {
  Entries entries;
  if (!JS_IsArray(value)) return entries;
  uint32_t count = 0;
  if (JS_ToUint32(ctx, &count, property(ctx, value, "length").get()) < 0) throw qjs::exception(ctx);
  // The length was read once; if a getter shortens the array meanwhile, the missing elements
  // normally read as undefined and are skipped.
  for (uint32_t i = 0; i < count; ++i) {
    const qjs::Value element = qjs::Value::checked(ctx, JS_GetPropertyUint32(ctx, value, i));
    if (element.isObject()) entries.push_back(parse_entry(ctx, element.get()));
  }
  return entries;
}

// The caller owns the returned array. Until then the wrappers hold the array and the current
// object, so a throw partway frees what was built.
JSValue inspect_menu(JSContext* ctx, const std::vector<MenuItem>& items) {
  qjs::Value array = qjs::Value::checked(ctx, JS_NewArray(ctx));
  uint32_t index = 0;
  for (const MenuItem& item : items) {
    qjs::Value object = qjs::Value::checked(ctx, JS_NewObject(ctx));
    const JSValueConst o = object.get();
    if (item.kind == MenuItem::Kind::Separator) {
      set_property(ctx, o, "type", JS_NewString(ctx, "separator"));
      set_property(ctx, o, "label", JS_NewString(ctx, ""));
      set_flags(ctx, o, false, false, false);
    } else {
      const auto [label, accelerator] = split_label(item.label);
      set_property(ctx, o, "type", JS_NewString(ctx, item.kind == MenuItem::Kind::Submenu ? "submenu" : "item"));
      set_property(ctx, o, "label", JS_NewStringLen(ctx, label.data(), label.size()));
      if (!accelerator.empty())
        set_property(ctx, o, "accelerator", JS_NewStringLen(ctx, accelerator.data(), accelerator.size()));
      set_flags(ctx, o, item.checked, !item.enabled, item.is_default);
      if (item.kind == MenuItem::Kind::Submenu) set_property(ctx, o, "items", inspect_menu(ctx, item.children));
    }
    // The array takes over the object's reference even on failure, hence the release.
    if (JS_SetPropertyUint32(ctx, array.get(), index++, object.release()) < 0) throw qjs::exception(ctx);
  }
  return array.release();
}

void collect_retired() {
  if (state().callback_depth <= 0) release_retired(false);
}

void dispatch_events() {
  if (state().ever_created) ::Tray::dispatch_pending_events();
}

// The tray is closed before the script functions are released, and the menus are freed last, when
// their holders are already empty. A tray still dispatching stays retired, but its menu callbacks
// no longer hold script references.
void clear_callbacks() {
  State& s = state();
  s.click.reset();
  s.double_click.reset();
  s.right_click.reset();
  if (s.current) {
    s.current->close();
    retire_current(false);
  }
  release_js_callbacks();
  release_retired(true);
}

}  // namespace Tray::Qjs

// Arguments arrive as a list, so a missing or mistyped one makes setMenu, on, setIcon and
// setTooltip answer false instead of throwing.
void install_tray_module(std::shared_ptr<qjs::Context> context) {
  using namespace Tray::Qjs;
  context->addModule("tray")
      .function("createTray", [](qjs::Context& cx, Args args) { return create_tray(cx, args); })
      .function("setMenu", [](qjs::Context& cx, Args args) { return set_menu(cx, args); })
      .function("on", [](qjs::Context& cx, Args args) { return on_event(cx, args); })
      .function("setIcon",
                [](Args args) {
                  auto& current = state().current;
                  if (!current || args.empty() || !args[0].isString()) return false;
                  return current->set_icon(Tray::IconHandle::from_file(args[0].toString()));
                })
      .function("setTooltip",
                [](Args args) {
                  auto& current = state().current;
                  if (!current || args.empty() || !args[0].isString()) return false;
                  current->set_tooltip(args[0].toString());
                  return true;
                })
      .function("getBounds", [](qjs::Context& cx) { return get_bounds(cx); })
      .function("inspect", [](qjs::Context& cx) { return inspect_tray(cx); })
      .function("exit", [](qjs::Context& cx) { return exit_export(cx); });
}
