#pragma once

#include <string>
#include <string_view>

// The build's check of the runtime configuration's source text, before the program embeds
// it: the text must be JSON, and every member must be one the configuration has, since a
// misspelt member would otherwise be ignored at every start. Types and ranges are the
// start's own check (apply_runtime_config). Empty when the text passes; otherwise one line
// per fault, each beginning "<shown_path>:<line>:", with the member's dotted name.
std::string check_runtime_config_source(std::string_view text, const std::string& shown_path);
