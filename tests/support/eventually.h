#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// Tries `ready` until it holds; false once `limit` has passed without it. The limit only
// ends a wait for what never comes: a busy machine can take many seconds to start a
// process or answer a request, and a count of tries bounds nothing when each try is slow.
template <typename Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testing_support
