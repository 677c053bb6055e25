#pragma once

#include <cstdint>
#include <string>

// User-interface backends: 0 "webview" (the only one built), 1 "cef".
// Script backends: 0 "quickjs", 1 "nodejs". Other codes are "unknown".

bool ui_backend_is_built(uint32_t code);
const char* ui_backend_name(uint32_t code);
const char* script_backend_name(uint32_t code);

// Exact, case-sensitive names. A null code gives false silently; an unknown name leaves
// the code untouched, logs why and gives false.
bool parse_ui_backend(const std::string& text, uint32_t* code);
bool parse_script_backend(const std::string& text, uint32_t* code);
