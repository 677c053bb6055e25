#pragma once

#include <quickjs.h>

#include <cstdint>

#include "engine/qjs.h"
#include "platform/x11/desktop_service.h"

// The `hotkey` module: system-wide hotkeys and the watch on a lone Alt. Its state is
// process-wide and touched only on the script thread; the X11 desktop-service thread and
// the takeover thread only queue DesktopEvent records, delivered by the clipboard pump.
namespace HotkeyModule {

// Adds the six exports to the module, in their fixed order.
void add_exports(qjs::Context::Module& module);
// Runs the callback an event is for; unknown hotkey ids and stale watches are ignored.
void dispatch(const platform::x11::DesktopEvent& event);
// Removes every registration of `ctx` (of every context when null) and, when it belongs
// to that context (or for null always), ends the Alt watch.
void remove_registrations(JSContext* ctx);

}  // namespace HotkeyModule
