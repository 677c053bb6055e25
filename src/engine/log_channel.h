#pragma once

#include <string>
#include <string_view>

namespace NodeCompat::Qjs {

// Levels of the log channel.
enum LogLevel : int { kLogDebug = 0, kLogInfo = 1, kLogWarning = 2, kLogError = 3 };

using LogHook = void (*)(int level, std::string_view text, void* user_data);

// Writes one diagnostic line of the script world: through the hook when one is set
// (nothing else happens then), otherwise with a newline to standard error for warnings
// and errors and to standard output for every other level, under one process-wide lock.
void write_log(int level, std::string text);

// Sets the hook and its user data; a null hook restores the fallback. Set by the
// script host before it creates its context; not synchronised with writers.
void set_log_hook(LogHook hook, void* user_data);

}  // namespace NodeCompat::Qjs
