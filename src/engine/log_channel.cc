/*
 * Hands each line to one of two sinks, chosen per call; the hook path returns before the mutex is
 * taken, so hook calls are not serialised here.
 */
#include "engine/log_channel.h"

#include <cstdio>
#include <mutex>

namespace NodeCompat::Qjs {

namespace {
LogHook log_hook = nullptr;
void* log_hook_user_data = nullptr;
std::mutex fallback_mutex;
}  // namespace

void write_log(int level, std::string text) {
  if (log_hook) {
    log_hook(level, text, log_hook_user_data);
    return;
  }
  std::lock_guard lock(fallback_mutex);
  FILE* out = (level == kLogWarning || level == kLogError) ? stderr : stdout;
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void set_log_hook(LogHook hook, void* user_data) {
  log_hook = hook;
  // Clearing the hook also drops its user data.
  log_hook_user_data = hook ? user_data : nullptr;
}

}  // namespace NodeCompat::Qjs
