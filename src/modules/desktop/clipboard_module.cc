/*
 * Publishes the script exports of the `clipboard` module and ties the desktop service to the
 * script host. Each export checks its own arguments, hands the work to one of the desktop helpers
 * and turns the answer into a script value. Events take another path: ensure_hotkey_window starts
 * the service and sets a flag, and pump_clipboard_events does nothing until that flag is set.
 * After that it passes icon results to IconExtractor and the other events to HotkeyModule. At
 * shutdown clear_clipboard_callbacks empties both of those holders.
 */
#include "modules/desktop/clipboard_module.h"

#include <atomic>
#include <string>
#include <vector>

#include "diagnostics/engine_logger.h"
#include "engine/qjs.h"
#include "modules/desktop/caret_locator.h"
#include "modules/desktop/clipboard_contents.h"
#include "modules/desktop/clipboard_paste.h"
#include "modules/desktop/desktop_queries.h"
#include "modules/desktop/hotkey_module.h"
#include "modules/desktop/icon_extractor.h"
#include "platform/x11/desktop_service.h"

namespace {

using platform::x11::DesktopService;

// Queued events delivered per frame; the rest wait for the next one.
constexpr size_t kEventsPerFrame = 64;

// Set on the first successful start and not set back here, so a later failed ensure_hotkey_window
// leaves hotkey_window_exists true and the pump running.
std::atomic<bool> window_created{false};

using Args = qjs::rest<qjs::Value>;

// The caller picks the property names, so the first pair can just as well be a width and height. A
// null w_name or h_name leaves that property off the object instead of setting it to 0.
qjs::Value rect(qjs::Context& cx, const char* x_name, const char* y_name, int x, int y, const char* w_name = nullptr,
                const char* h_name = nullptr, int w = 0, int h = 0) {
  qjs::Value out = cx.newObject();
  out.set(x_name, x);
  out.set(y_name, y);
  if (w_name) out.set(w_name, w);
  if (h_name) out.set(h_name, h);
  return out;
}

qjs::Value area(qjs::Context& cx, const platform::x11::Rect& r) {
  return rect(cx, "x", "y", r.x, r.y, "width", "height", r.width, r.height);
}

// A script number cut to a 32-bit integer the way the engine converts it.
int32_t truncate(qjs::Context& cx, const qjs::Value& v) {
  int32_t out = 0;
  // The conversion drops the fraction and wraps modulo 2^32 rather than clamping: -1.9 gives -1,
  // 4294967301 gives 5, and NaN gives 0.
  if (JS_ToInt32(cx.ctx, &out, v.get()) < 0) throw qjs::exception(cx.ctx);
  return out;
}

// `setFiles`: an array of 1 to 16,384 strings, else false; an exception raised while
// reading an element passes on.
bool set_files(qjs::Context& cx, const Args& args) {
  if (args.empty() || !JS_IsArray(args[0].get())) return false;
  JSValue length_value = JS_GetPropertyStr(cx.ctx, args[0].get(), "length");
  int32_t length = 0;
  const int rc = JS_ToInt32(cx.ctx, &length, length_value);
  // Freed before rc is looked at, so neither the throw nor the normal path leaks the value.
  JS_FreeValue(cx.ctx, length_value);
  if (rc < 0) throw qjs::exception(cx.ctx);
  // Checked before the casts and the reserve below, which need a positive, bounded count. An array
  // length above 2147483647 has wrapped to a negative number by now, so the first test refuses it
  // as well.
  if (length < 1 || static_cast<size_t>(length) > ClipboardContents::kMaxFiles) return false;
  std::vector<std::string> paths;
  paths.reserve(static_cast<size_t>(length));
  for (uint32_t i = 0; i < static_cast<uint32_t>(length); ++i) {
    qjs::Value item = qjs::Value::checked(cx.ctx, JS_GetPropertyUint32(cx.ctx, args[0].get(), i));
    // One element that is not a string refuses the whole list. The clipboard is set only after the
    // loop, so its present contents stay untouched in that case.
    if (!item.isString()) return false;
    paths.push_back(item.toString());
  }
  return ClipboardContents::set_files(paths);
}

// The clipboard, paste, caret and icon services answer their failure values here: an
// empty text, false, zeros, an empty list or null, never an exception.
void add_clipboard_exports(qjs::Context::Module& m) {
  m.function("getText", [](Args) { return ClipboardContents::get_text(); })
      .function("setText",
                [](Args args) {
                  return !args.empty() && args[0].isString() && ClipboardContents::set_text(args[0].toString());
                })
      .function("hasText", [] { return ClipboardContents::has_text(); })
      .function("hasImage", [] { return ClipboardContents::has_image(); })
      .function("getCursorPos",
                [](qjs::Context& cx, Args) {
                  const auto [x, y] = DesktopQueries::cursor_position();
                  return rect(cx, "x", "y", x, y);
                })
      .function("getScreenSize",
                [](qjs::Context& cx, Args) {
                  const platform::x11::Rect r = DesktopQueries::primary_screen();
                  // The size goes in as the first pair under other names, so the script gets an
                  // object with no x or y.
                  return rect(cx, "width", "height", r.width, r.height);
                })
      .function("getCaretPos",
                [](qjs::Context& cx, Args) {
                  const CaretLocator::CaretInfo caret = CaretLocator::locate();
                  qjs::Value out = rect(cx, "x", "y", caret.x, caret.y, "width", "height", caret.width, caret.height);
                  // The rectangle is filled in even when no caret was found, so scripts have to
                  // test `valid` before they use the numbers.
                  out.set("valid", caret.valid);
                  out.set("source", std::string(caret.source));
                  if (!caret.valid) engine_log()->debug("[CaretPos] no caret located (foreground app exposes none)");
                  return out;
                })
      .function("getWorkArea", [](qjs::Context& cx, Args) { return area(cx, DesktopQueries::work_area()); })
      .function("getWorkAreaAt",
                [](qjs::Context& cx, Args args) {
                  // Missing or non-number arguments answer an empty area. Only real numbers get as
                  // far as truncate, so no script object's own conversion code runs here.
                  if (args.size() < 2 || !JS_IsNumber(args[0].get()) || !JS_IsNumber(args[1].get()))
                    return area(cx, {});
                  return area(cx, DesktopQueries::work_area_at(truncate(cx, args[0]), truncate(cx, args[1])));
                })
      .function("modifiersDown", [] { return DesktopQueries::modifiers_down(); })
      .function("captureActiveWindow", [] { return ClipboardPaste::capture_active_window(); })
      .function("pasteToActiveWindow", [] { return ClipboardPaste::paste_to_active_window(); })
      .function("sendPaste", [] { return DesktopQueries::send_paste(); })
      .function("hasFiles", [] { return ClipboardContents::has_files(); })
      .function("getFiles", [](Args) { return ClipboardContents::get_files(); })
      .function("getImage",
                [](qjs::Context& cx, Args args) {
                  ClipboardContents::ImageResult r;
                  // Without a string argument r keeps its defaults, and the script still receives
                  // an object with all three properties.
                  if (!args.empty() && args[0].isString()) r = ClipboardContents::get_image(args[0].toString());
                  qjs::Value out = cx.newObject();
                  // Script numbers are doubles, which hold whole numbers exactly up to 2^53.
                  out.set("width", static_cast<double>(r.width));
                  out.set("height", static_cast<double>(r.height));
                  out.set("bytes", static_cast<double>(r.bytes));
                  return out;
                })
      .function("setImage",
                [](Args args) {
                  return !args.empty() && args[0].isString() && ClipboardContents::set_image(args[0].toString());
                })
      .function("setFiles", [](qjs::Context& cx, Args args) { return set_files(cx, args); })
      .function("getSourceApp",
                [](qjs::Context& cx, Args) {
                  std::optional<DesktopQueries::SourceApp> app = DesktopQueries::source_app();
                  // Null tells the script that no application could be named, so it must test for
                  // it before reading `path`.
                  if (!app) return qjs::Value(cx.ctx, JS_NULL);
                  qjs::Value out = cx.newObject();
                  out.set("path", app->path);
                  out.set("name", app->name);
                  out.set("guessed", app->guessed);
                  return out;
                })
      .function("extractIcon", [](qjs::Context& cx, Args args) { return IconExtractor::extract_icon(cx, args); })
      .function("sequenceNumber", [] { return static_cast<double>(ClipboardContents::sequence_number()); });
}

}  // namespace

// Calls ensure_started every time, not just until the flag is set. The flag goes up only after a
// zero error code, so the pump never touches a service that has not started at least once.
bool ensure_hotkey_window() {
  const int error = DesktopService::instance().ensure_started();
  if (error != 0) {
    engine_log()->error("[QjsClipboard] failed to create hotkey message window, winerr={}", error);
    return false;
  }
  window_created = true;
  return true;
}

bool hotkey_window_exists() { return window_created; }

void install_clipboard_module(std::shared_ptr<qjs::Context> context) {
  qjs::Context& c = *context;
  add_clipboard_exports(c.addModule("clipboard"));
  HotkeyModule::add_exports(c.addModule("hotkey"));
}

void pump_clipboard_events() {
  // Asking for the service's events is pointless before the first successful start, and this keeps
  // the per-frame cost to one atomic read until then.
  if (!window_created) return;
  // The batch is taken once, before any callback runs. With 100 events waiting, 64 are delivered
  // in this frame and 36 are left for the next.
  for (const platform::x11::DesktopEvent& event : DesktopService::instance().take(kEventsPerFrame)) {
    if (event.kind == platform::x11::DesktopEvent::Kind::IconResults) {
      IconExtractor::deliver_icon_results(true);
    } else {
      HotkeyModule::dispatch(event);
    }
  }
  // Runs on every pump after the first start, even when the batch held no IconResults event or was
  // empty.
  IconExtractor::deliver_icon_results(false);
}

// The callbacks are values of the script engine, so this has to run while the engine's runtime
// still exists.
void clear_clipboard_callbacks() {
  HotkeyModule::remove_registrations(nullptr);
  IconExtractor::release_callbacks();
}
