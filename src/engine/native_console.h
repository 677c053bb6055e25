#pragma once

#include "engine/qjs_fwd.h"

// Gives the global `console` (made when missing) the native methods log and info
// (info level), warn (warning), error (error) and debug (debug): each joins the string
// conversions of its arguments with single spaces and writes the line to the log
// channel. Arguments whose conversion throws are skipped and their exception dropped.
void install_native_console(JSContext* ctx);
