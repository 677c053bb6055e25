/*
 * Both registries and the counter are function-local statics, so initialization is thread-safe and
 * every caller in the process shares the same objects.
 */
#include "nodecompat/fs/event_registry.h"

namespace FileWatch {

EventRegistry<WatchEvent>& watch_event_registry() {
  static EventRegistry<WatchEvent> registry;
  return registry;
}

EventRegistry<PollEvent>& poll_event_registry() {
  static EventRegistry<PollEvent> registry;
  return registry;
}

uint32_t next_watcher_id() {
  static std::atomic<uint32_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace FileWatch
