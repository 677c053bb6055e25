#include "nodecompat/worker/qjs_worker.h"

#include <mutex>
#include <stdexcept>

namespace QjsWorker {

namespace {
std::mutex hooks_mutex;
QjsWorker::ContextHook context_init_hook;  // guarded by hooks_mutex
std::function<void()> aux_context_hook;    // guarded by hooks_mutex
bool creation_allowed = true;              // guarded by hooks_mutex
}  // namespace

std::atomic<uint64_t> QjsWorker::next_owner_token{1};

void QjsWorker::setContextInitHook(ContextHook hook) {
  std::lock_guard lock(hooks_mutex);
  context_init_hook = std::move(hook);
}

QjsWorker::ContextHook QjsWorker::contextInitHook() {
  std::lock_guard lock(hooks_mutex);
  return context_init_hook;
}

void QjsWorker::setAuxContextHook(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex);
  aux_context_hook = std::move(hook);
}

void QjsWorker::setCreationAllowed(bool allowed) {
  std::lock_guard lock(hooks_mutex);
  creation_allowed = allowed;
}

bool QjsWorker::creationAllowed() {
  std::lock_guard lock(hooks_mutex);
  return creation_allowed;
}

void QjsWorker::shutdownAll() { setCreationAllowed(false); }
void QjsWorker::requestCloseAll() {}

uint64_t QjsWorker::allocateOwnerToken() {
  // A draw never hands out 0, and the counter stays at 0 once it has wrapped, so every
  // later draw fails too.
  uint64_t token = next_owner_token.load();
  do {
    if (token == 0) throw std::overflow_error("worker owner token space exhausted");
  } while (!next_owner_token.compare_exchange_weak(token, token + 1));
  return token;
}

}  // namespace QjsWorker
