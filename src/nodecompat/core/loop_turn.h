#pragma once

#include <quickjs.h>

#include <cstdint>
#include <memory>

#include "nodecompat/core/microtasks.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// The asynchronous modules whose completion queues a loop turn drains, in turn order
// (after the console signals and the timers, before the immediates).
enum class LoopModule : int {
  Net,
  SystemHttp,
  Http,
  WebSocket,
  Fs,
  Dns,
  FsWatch,
  ChildProcess,
  ProcessStdin,
  WorkerPorts,
  Workers,
  WorkerExtension,
  Count
};

// What a module offers the loop. Each slot has one owner, which fills it once at start-up,
// before any context runs; an empty field does nothing (a drain delivers 0, a check
// answers false, a deadline is none).
struct LoopModuleHooks {
  int (*drain)(const std::shared_ptr<qjs::Context>& context) = nullptr;
  bool (*has_pending_work)(JSContext* ctx) = nullptr;
  int64_t (*next_timeout_ms)(JSContext* ctx) = nullptr;  // INT64_MAX for no deadline
  void (*cleanup)(const std::shared_ptr<qjs::Context>& context) = nullptr;
};

// Fills an empty slot. A second fill would silently replace another module's steps (or
// make the result depend on install order), so it is a programming error: the process
// stops with the slot's number.
void set_loop_module_hooks(LoopModule module, LoopModuleHooks hooks);
// Empties a slot again, for a test that lends one to its own hooks.
void clear_loop_module_hooks(LoopModule module);
const LoopModuleHooks& loop_module_hooks(LoopModule module);

// The turn result: the low byte is 1 when the turn did work, bit 8 is set when work
// remains.
constexpr uint16_t kTurnWorkRemains = 0x100;

uint16_t run_loop_turn(JSContext* ctx, const MicrotaskBudget& budget);
uint16_t pump_context(const std::shared_ptr<qjs::Context>& context, const MicrotaskBudget& budget);
uint16_t pump_worker_context(JSContext* ctx, const MicrotaskBudget& budget);
int64_t next_timeout_ms(JSContext* ctx);
bool has_pending_work(JSContext* ctx);
bool run_context_microtasks(const std::shared_ptr<qjs::Context>& context, const MicrotaskBudget& budget);

}  // namespace NodeCompat::Qjs
