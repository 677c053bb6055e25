#pragma once

#include <quickjs.h>

#include <cstdint>
#include <memory>

#include "engine/gc_pacer.h"

namespace qjs {

// One engine runtime, held through shared references: by the context host that made it
// and by every Context on it, so it is freed only after its last context.
class Runtime {
 public:
  // Uses `allocator` (with `opaque`) when given, else the engine's default allocator.
  // `keep_alive` is released after the engine runtime is freed (state that must outlive
  // the engine, such as a custom allocator). Throws std::runtime_error
  // "qjs: Cannot create runtime".
  explicit Runtime(const JSMallocFunctions* allocator = nullptr, void* opaque = nullptr,
                   std::shared_ptr<void> keep_alive = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  JSRuntime* rt = nullptr;
  std::shared_ptr<void> keepAlive;
  uint64_t reserved = 0;
  GcPacer gcPacer;  // re-armed by the loop after each turn
};

}  // namespace qjs
