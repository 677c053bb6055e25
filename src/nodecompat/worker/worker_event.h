#pragma once

#include <cstdint>
#include <string>

#include "nodecompat/worker/message.h"

namespace QjsWorker {

// One report of a worker to its owner.
struct WorkerEvent {
  enum Kind : int32_t { kMessage = 0, kExit = 1, kError = 2 };

  uint64_t owner = 0;
  int32_t worker_id = 0;
  int32_t kind = kMessage;
  NodeCompat::Qjs::Message message;  // kMessage only
  int32_t exit_code = 0;             // kExit only
  std::string error;                 // kError only
};

}  // namespace QjsWorker
