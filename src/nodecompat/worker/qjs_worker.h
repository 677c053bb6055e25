#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/qjs_fwd.h"

// The worker registry: its hooks, its admission switch and the owner tokens that name
// the contexts which create workers. No worker thread exists yet.
namespace QjsWorker {

class QjsWorker {
 public:
  using ContextHook = std::function<void(const std::shared_ptr<qjs::Context>&)>;
  static void setContextInitHook(ContextHook hook);
  static ContextHook contextInitHook();
  static void setAuxContextHook(std::function<void()> hook);
  static void setCreationAllowed(bool allowed);
  static bool creationAllowed();
  static void shutdownAll();
  static void requestCloseAll();

  // The next owner token (tokens start at 1). Throws std::overflow_error "worker owner
  // token space exhausted" once the counter has wrapped around to 0.
  static uint64_t allocateOwnerToken();

 private:
  static std::atomic<uint64_t> next_owner_token;
};

}  // namespace QjsWorker
