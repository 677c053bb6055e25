#pragma once

#include <quickjs.h>

#include <cstddef>

namespace qjs {

// Paces the engine's automatic cycle collection. The engine collects whenever its heap
// grows past a threshold that it resets, after each collection, to 1.5 times the live
// size: with the few megabytes that a server's script keeps live, a busy loop collects
// every few hundred requests and each collection walks the whole heap. After every loop
// turn, `rearm` keeps the threshold at least the live size plus `kHeadroom`, so garbage
// cycles are still collected, only in larger batches. Within one turn the engine's own
// pacing holds, so a script that makes cycles in a single long run is collected as before.
//
// Under a memory limit the headroom is at most half of what the limit leaves above the
// live size, so the deferred garbage never meets the limit before a collection would
// have reclaimed it. The limit is read once, at the first re-arm: runtimes here get their
// limit before their first turn.
class GcPacer {
 public:
  static constexpr size_t kHeadroom = size_t{8} << 20;

  void rearm(JSRuntime* rt);

 private:
  size_t armed_ = 0;       // the threshold this pacer last set
  size_t limit_ = 0;       // the runtime's memory limit, 0 for none
  bool limitKnown_ = false;
};

}  // namespace qjs
