#pragma once

#include <string>

#include "engine/qjs.h"

// Calls a script callback of the clipboard or hotkey module with `this` undefined; a throw
// is logged as "[QjsClipboard] <what> threw: <exception>" and goes no further.
void run_desktop_callback(JSContext* ctx, const qjs::Value& callback, int argc, JSValue* argv, const std::string& what);
