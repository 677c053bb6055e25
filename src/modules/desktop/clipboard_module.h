#pragma once

// The `clipboard` and `hotkey` script modules, as the script host drives them: installed
// into the main context, pumped once per frame on the script thread (every hotkey and
// Alt-watch callback runs there), cleared when the script backend shuts down.
#include <memory>

#include "engine/qjs_fwd.h"

// Adds `clipboard` (21 exports) and then `hotkey` (6 exports) to the context's modules.
void install_clipboard_module(std::shared_ptr<qjs::Context> context);
// Delivers at most 64 queued desktop events to their callbacks.
void pump_clipboard_events();
// Releases every script callback the two modules hold; none is called afterwards.
void clear_clipboard_callbacks();

// The desktop-service thread and its window, started on first need; false (logged with
// the errno) when no display connection can be made. The next call tries again.
bool ensure_hotkey_window();
// Whether ensure_hotkey_window has succeeded in this process.
bool hotkey_window_exists();
