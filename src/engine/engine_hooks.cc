/*
 * Holds one process-wide hook table behind a mutex; readers receive a copy, so they can run hooks
 * without holding the lock.
 */
#include "engine/engine_hooks.h"

#include <mutex>

namespace {
std::mutex& hooks_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
EngineHooks& hooks() {
  static auto* h = new EngineHooks;
  return *h;
}
}  // namespace

void set_engine_hooks(EngineHooks table) {
  std::lock_guard lock(hooks_mutex());
  hooks() = std::move(table);
}

EngineHooks engine_hooks() {
  std::lock_guard lock(hooks_mutex());
  return hooks();
}
