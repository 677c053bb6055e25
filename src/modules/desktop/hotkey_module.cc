/*
 * Binds script functions to key combinations and to the Alt key, and turns queued desktop events
 * back into calls of those functions. Registering parses the accelerator, asks the desktop service
 * for a key grab and records the callback under a new id; when another client holds the
 * combination, the takeover manager can supply it instead. Both routes post the same kind of
 * event, which dispatch looks up by id, so an event whose record is gone is dropped. Records
 * remember their script context, so that remove_registrations can release the callbacks of one
 * context.
 */
#include "modules/desktop/hotkey_module.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"
#include "modules/desktop/accelerator.h"
#include "modules/desktop/clipboard_module.h"
#include "modules/desktop/desktop_callback.h"
#include "platform/x11/takeover_mgr.h"
#include "platform/x11/virtual_keys.h"

namespace HotkeyModule {
namespace {

using platform::x11::DesktopEvent;
using platform::x11::DesktopService;
using platform::x11::TakeoverMgr;

// Hotkey ids stay below the range the system keeps for itself.
constexpr int32_t kMaxHotkeyId = 0xBFFF;

// One registered combination; it holds a reference to its callback until remove_entry erases it.
struct HotkeyEntry {
  int32_t id = 0;
  uint32_t modifiers = 0;
  uint32_t virtual_key = 0;
  qjs::Value callback;
  // Used to run the callback, and by remove_registrations to pick out the entries of one context.
  JSContext* context = nullptr;
  // Zero while the desktop service holds the key grab itself; any other value is the takeover
  // request to withdraw on removal.
  uint64_t takeover_request_id = 0;
};

// The single Alt watch. An id of 0 means that none is running, which is why end_watch resets the
// whole struct.
struct AltWatch {
  int32_t id = 0;
  JSContext* context = nullptr;
  qjs::Value callback;
  bool mask_menu = true;
};

struct State {
  std::unordered_map<int32_t, HotkeyEntry> registry;
  // Both counters hand out ids from 1, so 0 can stand for failure. A hotkey and a watch may share
  // a number; the event kind tells them apart.
  int32_t id_counter = 0;
  int32_t watch_counter = 0;
  AltWatch watch;
};

// Never destroyed: the script values it may hold are released by the host's clearing
// while their context still lives, never by an exit-time destructor.
State& state() {
  static auto* s = new State;
  return *s;
}

uint32_t character_key(char c) { return DesktopService::instance().virtual_key_for_character(c); }

// None for a value that is not a number, which the callers answer with false. Numbers follow
// JavaScript's ToInt32, so 3.7 becomes 3 and NaN becomes 0, an id that no registration has.
std::optional<int32_t> id_argument(const qjs::Value& value) {
  if (!JS_IsNumber(value.get())) return std::nullopt;
  int32_t id = 0;
  if (JS_ToInt32(value.context(), &id, value.get()) < 0) throw qjs::exception(value.context());
  return id;
}

// undefined leaves `flag`; a boolean sets it; anything else is the TypeError `message`.
void read_flag(const qjs::Value& options, const char* name, bool& flag, const char* message) {
  qjs::Value value = options[name];
  if (value.isUndefined()) return;
  if (!JS_IsBool(value.get())) throw std::invalid_argument(message);
  flag = JS_ToBool(value.context(), value.get()) != 0;
}

// Compares without the no-repeat bit, so Ctrl+K with repeat and Ctrl+K without it are one
// combination. The pointer leads into the registry and is dead once that entry is erased.
HotkeyEntry* find_combination(uint32_t modifiers, uint32_t virtual_key) {
  const uint32_t bare = modifiers & ~platform::x11::kModNoRepeat;
  for (auto& [id, entry] : state().registry)
    if ((entry.modifiers & ~platform::x11::kModNoRepeat) == bare && entry.virtual_key == virtual_key) return &entry;
  return nullptr;
}

// Undoes whichever route register_hotkey took, then drops the entry; an unknown id is ignored.
void remove_entry(int32_t id) {
  auto it = state().registry.find(id);
  if (it == state().registry.end()) return;
  if (it->second.takeover_request_id != 0) {
    TakeoverMgr::instance().remove(it->second.takeover_request_id);
  } else if (hotkey_window_exists()) {
    DesktopService::instance().ungrab_hotkey(id);
  }
  // The callback is released with the entry.
  state().registry.erase(it);
}

// Does nothing when no watch runs, so callers need not check first. Clearing the struct also
// releases the callback.
void end_watch() {
  AltWatch& watch = state().watch;
  if (watch.id == 0) return;
  DesktopService::instance().unwatch_alt();
  watch = AltWatch{};
}

// Answers the new id, or 0 when the accelerator cannot be parsed, the ids have run out or the key
// cannot be had. Arguments of the wrong type throw instead, before any existing registration is
// touched.
int32_t register_hotkey(qjs::Context& cx, const qjs::Value& accelerator, const qjs::Value& callback,
                        const qjs::rest<qjs::Value>& rest) {
  if (!accelerator.isString()) throw std::invalid_argument("hotkey.register: accelerator must be a string");
  if (!callback.isFunction()) throw std::invalid_argument("hotkey.register: callback must be a function");
  bool repeat = false;
  bool takeover = false;
  if (!rest.empty() && !rest[0].isUndefined()) {
    const qjs::Value& options = rest[0];
    if (!options.isObject()) throw std::invalid_argument("hotkey.register: options must be an object");
    read_flag(options, "repeat", repeat, "hotkey.register: options.repeat must be boolean");
    read_flag(options, "takeover", takeover, "hotkey.register: options.takeover must be boolean");
  }
  const std::string text = accelerator.toString();
  const ParsedAccelerator parsed = parse_accelerator(text, repeat, character_key);
  if (!parsed.ok) {
    engine_log()->warn("[QjsClipboard] failed to parse accelerator: {}", log_text(text));
    return 0;
  }
  const uint32_t bare = parsed.modifiers & ~platform::x11::kModNoRepeat;
  // F5 alone with takeover throws here, while Ctrl+F5 passes; the no-repeat bit does not count as
  // a modifier.
  if (takeover && bare == 0) throw std::invalid_argument("hotkey.register: takeover requires a modifier");
  if (!ensure_hotkey_window()) return 0;
  // A new registration replaces the old one of the same combination, also when it fails.
  if (HotkeyEntry* old = find_combination(parsed.modifiers, parsed.virtual_key)) remove_entry(old->id);
  State& s = state();
  // Ids are not reused, not even after a failed grab, so 49151 are handed out before this answers
  // 0. An event still queued for a removed hotkey therefore cannot reach a newer one.
  if (s.id_counter >= kMaxHotkeyId) return 0;
  const int32_t id = ++s.id_counter;

  uint64_t takeover_id = 0;
  int error = DesktopService::instance().grab_hotkey(id, parsed.virtual_key, parsed.modifiers);
  if (error != 0) {
    // Only the refusal X11 gives when another client holds the combination leads to a takeover;
    // other errors fail at once.
    if (takeover && error == platform::x11::kBadAccess) {
      takeover_id = TakeoverMgr::instance().add(
          parsed.virtual_key, bare, repeat, id,
          [](int32_t hotkey_id) { return DesktopService::instance().post({DesktopEvent::Kind::Hotkey, hotkey_id, true}); },
          error);
    }
    if (takeover_id == 0) {
      engine_log()->warn("[QjsClipboard] XGrabKey failed accel={} winerr={}", log_text(text), error);
      return 0;
    }
  }
  // Storing the entry after the grab loses no press: one arriving in between is only queued, and
  // dispatch runs later on this same thread.
  s.registry[id] = HotkeyEntry{id, parsed.modifiers, parsed.virtual_key, callback, cx.ctx, takeover_id};
  engine_log()->info("[QjsClipboard] hotkey registered id={} accel='{}' repeat={} takeover={}", id, log_text(text),
                     repeat, takeover_id != 0);
  return id;
}

int32_t watch_alt(const qjs::Value& callback, const qjs::rest<qjs::Value>& rest) {
  if (!callback.isFunction()) throw std::invalid_argument("hotkey.watchAlt: callback must be a function");
  bool mask_menu = true;
  if (!rest.empty() && !rest[0].isUndefined()) {
    if (!rest[0].isObject()) throw std::invalid_argument("hotkey.watchAlt: options must be an object");
    read_flag(rest[0], "maskMenu", mask_menu, "hotkey.watchAlt: options.maskMenu must be boolean");
  }
  if (!ensure_hotkey_window()) return 0;
  end_watch();
  State& s = state();
  // The counter moves only on success, so a failed attempt uses up no id. The previous watch has
  // already ended by then and is not restored.
  const int32_t id = s.watch_counter + 1;
  if (const int error = DesktopService::instance().watch_alt(id, mask_menu)) {
    engine_log()->warn("[QjsClipboard] XISelectEvents(keyboard) failed winerr={}", error);
    return 0;
  }
  s.watch_counter = id;
  s.watch = AltWatch{id, callback.context(), callback, mask_menu};
  return id;
}

}  // namespace

void add_exports(qjs::Context::Module& module) {
  module
      .function("register",
                [](qjs::Context& cx, qjs::Value accelerator, qjs::Value callback, qjs::rest<qjs::Value> rest) {
                  return register_hotkey(cx, accelerator, callback, rest);
                })
      .function("unregister",
                [](qjs::Value id) {
                  const std::optional<int32_t> number = id_argument(id);
                  if (!number || !state().registry.count(*number)) return false;
                  remove_entry(*number);
                  return true;
                })
      .function("unregisterAll", [](qjs::Context& cx) { remove_registrations(cx.ctx); })
      .function("isRegistered",
                [](qjs::Value accelerator) {
                  // Nothing registered matches anything; the layout is read only when needed.
                  if (!accelerator.isString() || state().registry.empty()) return false;
                  // The repeat argument makes no difference here, because find_combination ignores
                  // that bit.
                  const ParsedAccelerator parsed = parse_accelerator(accelerator.toString(), false, character_key);
                  return parsed.ok && find_combination(parsed.modifiers, parsed.virtual_key) != nullptr;
                })
      .function("watchAlt",
                [](qjs::Value callback, qjs::rest<qjs::Value> rest) { return watch_alt(callback, rest); })
      .function("unwatchAlt", [](qjs::Value id) {
        const std::optional<int32_t> number = id_argument(id);
        // The id of an earlier, replaced watch does not end the current one.
        if (!number || state().watch.id == 0 || *number != state().watch.id) return false;
        end_watch();
        return true;
      });
}

void dispatch(const DesktopEvent& event) {
  State& s = state();
  if (event.kind == DesktopEvent::Kind::Hotkey) {
    auto it = s.registry.find(event.id);
    // The press was queued earlier, so its hotkey may have been unregistered in the meantime.
    if (it == s.registry.end()) return;
    // The callback may unregister itself: hold our own references for the call.
    const qjs::Value callback = it->second.callback;
    run_desktop_callback(it->second.context, callback, 0, nullptr, "hotkey callback id=" + std::to_string(event.id));
    return;
  }
  // After watch 1 is replaced by watch 2, an event still queued with id 1 stops here.
  if (s.watch.id == 0 || s.watch.id != event.id) return;
  // A copy, because the callback may call unwatchAlt, which clears the watch and its reference
  // during the call.
  const qjs::Value callback = s.watch.callback;
  JSValue pressed = JS_NewBool(s.watch.context, event.pressed);
  run_desktop_callback(s.watch.context, callback, 1, &pressed, "watchAlt callback");
}

void remove_registrations(JSContext* ctx) {
  // The ids are gathered first because remove_entry erases from the map, which would invalidate
  // the iterator of a loop over it.
  std::vector<int32_t> ids;
  for (const auto& [id, entry] : state().registry)
    if (!ctx || entry.context == ctx) ids.push_back(id);
  for (int32_t id : ids) remove_entry(id);
  if (state().watch.id != 0 && (!ctx || state().watch.context == ctx)) end_watch();
}

}  // namespace HotkeyModule
