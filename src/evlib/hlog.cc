/*
 * Formats a log line on the caller's stack and passes it to the installed handler or to standard
 * error. Level and handler are atomics, so they may change while other threads log, and a mutex
 * lets one line out at a time.
 */
#include "evlib/hlog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::atomic<int> log_level{HLOG_LEVEL_WARN};
std::atomic<hlog_handler> log_handler{nullptr};
std::mutex& sink_mutex() {
  // Never destroyed, so threads that still log during process exit find a valid mutex.
  static auto* m = new std::mutex;
  return *m;
}

const char* level_name(int level) {
  switch (level) {
    case HLOG_LEVEL_INFO: return "INFO";
    case HLOG_LEVEL_WARN: return "WARN";
    default: return "ERROR";
  }
}

}  // namespace

void hlog_set_level(int level) { log_level.store(level, std::memory_order_relaxed); }
int hlog_level() { return log_level.load(std::memory_order_relaxed); }
void hlog_set_handler(hlog_handler handler) { log_handler.store(handler, std::memory_order_release); }

void hlog_printf(int level, const char* fmt, ...) {
  if (level < log_level.load(std::memory_order_relaxed)) return;
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length before truncation: 1500 becomes 1023, the bytes really in the
  // buffer.
  size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  std::lock_guard lock(sink_mutex());
  if (hlog_handler handler = log_handler.load(std::memory_order_acquire)) {
    handler(level, line, len);
  } else {
    fprintf(stderr, "[evlib] %s %.*s\n", level_name(level), static_cast<int>(len), line);
  }
}
