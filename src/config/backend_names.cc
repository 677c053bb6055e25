/*
 * Maps backend names to the numeric codes used for them and back again: the two parsers turn
 * configuration text into a code, and the name functions turn a code into text for display.
 */
#include "config/backend_names.h"

#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"

// Code 1 has a name and parses, but is not built, so success from parse_ui_backend does not mean
// this returns true.
bool ui_backend_is_built(uint32_t code) { return code == 0; }

const char* ui_backend_name(uint32_t code) {
  switch (code) {
    case 0: return "webview";
    case 1: return "cef";
    default: return "unknown";
  }
}

const char* script_backend_name(uint32_t code) {
  switch (code) {
    case 0: return "quickjs";
    case 1: return "nodejs";
    default: return "unknown";
  }
}

bool parse_ui_backend(const std::string& text, uint32_t* code) {
  if (!code) return false;
  if (text == "webview") { *code = 0; return true; }
  if (text == "cef") { *code = 1; return true; }
  engine_log()->error("[PlimApp] unknown engine.ui.backend '{}' (valid: webview | cef)", log_text(text));
  return false;
}

bool parse_script_backend(const std::string& text, uint32_t* code) {
  if (!code) return false;
  if (text == "quickjs") { *code = 0; return true; }
  if (text == "nodejs") { *code = 1; return true; }
  engine_log()->error("[PlimApp] unknown engine.script.backend '{}' (valid: quickjs | nodejs)", log_text(text));
  return false;
}
