#pragma once

// The event library's own logger. It is kept apart from the engine logger on purpose: the
// network threads log from places where the script host may not exist (a bare loop thread in
// a test, a client torn down after the host). printf formats, three levels, a settable sink.

#include <cstddef>

enum hlog_level_e {
  HLOG_LEVEL_INFO = 1,
  HLOG_LEVEL_WARN = 2,
  HLOG_LEVEL_ERROR = 3,
  HLOG_LEVEL_SILENT = 4,
};

// A sink receives one finished line (without a line end). It may be called from any thread,
// never concurrently with itself.
using hlog_handler = void (*)(int level, const char* line, size_t len);

// Lines below `level` are dropped; the default is HLOG_LEVEL_WARN.
void hlog_set_level(int level);
int hlog_level();
// null restores the default sink: standard error, one "\n"-ended line each.
void hlog_set_handler(hlog_handler handler);

void hlog_printf(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#define hlogi(...) hlog_printf(HLOG_LEVEL_INFO, __VA_ARGS__)
#define hlogw(...) hlog_printf(HLOG_LEVEL_WARN, __VA_ARGS__)
#define hloge(...) hlog_printf(HLOG_LEVEL_ERROR, __VA_ARGS__)
