/*
 * Keeps one wake function per context in a map under a mutex and runs it when a thread wants that
 * context's loop turned. The main context is held apart in an atomic, so waking it returns before
 * the lock is taken.
 */
#include "nodecompat/core/wake_registry.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace NodeCompat {

namespace {

std::atomic<JSContext*> main_context{nullptr};

struct Registry {
  std::mutex mutex;
  std::unordered_map<JSContext*, std::function<void()>> wakes;
};

Registry& registry() {
  // Not freed, so threads still running at process exit can use it.
  static auto* r = new Registry;
  return *r;
}

}  // namespace

void set_main_context(JSContext* ctx) { main_context.store(ctx, std::memory_order_release); }

// Clears only while ctx is still the main context; a late call cannot drop its successor.
bool clear_main_context(JSContext* ctx) {
  JSContext* expected = ctx;
  return main_context.compare_exchange_strong(expected, nullptr);
}

void wake_context(JSContext* ctx) {
  if (!ctx || ctx == main_context.load(std::memory_order_acquire)) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.wakes.find(ctx);
  // Runs under the lock, so after unregister_wake_callback returns no call is in progress.
  if (it != r.wakes.end()) it->second();
}

void wake_main_loop() {}

void register_wake_callback(JSContext* ctx, std::function<void()> wake) {
  if (!ctx || !wake) return;
  std::function<void()> old;  // destroyed outside the lock
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto& slot = r.wakes[ctx];
  old = std::exchange(slot, std::move(wake));
}

void unregister_wake_callback(JSContext* ctx) {
  std::function<void()> old;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.wakes.find(ctx);
  if (it == r.wakes.end()) return;
  old = std::move(it->second);
  r.wakes.erase(it);
}
}  // namespace NodeCompat
