#pragma once

#include <array>
#include <quickjs.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/value.h"
#include "nodecompat/core/microtasks.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// The kind byte of a keep-alive handle. The numbers are fixed system-wide: every module
// registers its outstanding objects under its own kind.
enum class HandleKind : uint8_t {
  Timeout = 1,
  Immediate = 2,
  FsRequest = 3,
  NetServer = 4,
  NetSocket = 5,
  HttpClientRequest = 6,
  ChildProcess = 7,
  Worker = 8,
  WorkerExtensionReserved = 9,
  HttpServer = 10,
  WebSocket = 11,
  HttpAgent = 12,
  HttpServerRequest = 13,
  HttpServerResponse = 14,
  WebSocketReserved15 = 15,
  WebSocketReserved16 = 16,
  MessagePort = 17,
  BroadcastChannel = 18,
  DnsRequest = 19,
  FsWatcher = 20,
  FsWatchFilePoller = 21,
  SystemHttpRequest = 22,
  ProcessStdin = 23,
};

struct HandleEntry {
  HandleKind kind{};
  int32_t id = 0;
  uint64_t token = 0;
  bool ref = false;
  bool active = false;
};

// How far a context is on its way out. It only moves forward, to the later of where it is
// and where an exit takes it; the exit code of the last move stands beside it.
enum class ExitPhase : uint8_t {
  Running,  // no exit began
  Claimed,  // "exit" is spoken for (emitted, or process.exit began): its listeners still run
  Failed,   // an uncaught error ended the context with code 1: no more of its script runs
  Exited,   // process.exit took effect (the host took it, or a worker asked for it): nothing runs
};

struct RejectionEntry {
  qjs::Value promise;
  qjs::Value reason;
  bool handled = false;
  bool reported = false;  // its "unhandledRejection" check has run
  bool check_queued = false;
  bool late_handled_queued = false;
};

// The event-loop state of one engine context, reached only from the thread that runs it.
struct LoopState {
  int32_t live_count = 0;  // entries both referenced and active
  uint64_t next_token = 1;
  std::unordered_map<uint64_t, HandleEntry> handles;  // key: kind << 32 | uint32(id)
  std::unordered_map<uintptr_t, RejectionEntry> rejections;  // key: the promise object's address
  std::deque<uintptr_t> pending_checks;
  std::deque<uintptr_t> late_handled;
  qjs::Value process_object;
  std::weak_ptr<qjs::Context> owner;
  bool before_exit_fired = false;
  int32_t before_exit_code = 0;
  ExitPhase exit_phase = ExitPhase::Running;
  int32_t exit_code = 0;
  bool worker_context = false;
  // An uncaught error nobody took, held until the turn ends the context with it.
  std::optional<qjs::Value> fatal_error;
  // The script gate's checkpoint: how many gate calls are on the stack, and whether native
  // code is delivering loop callbacks (each followed by a checkpoint).
  int32_t gate_depth = 0;
  bool delivering_callbacks = false;
};

// A queued tick: its callback and the arguments it is called with. Nearly every tick (a
// stream's deferred step) takes one or two arguments: those are held in the tick itself,
// so queueing one allocates nothing of its own.
struct Tick {
  static constexpr uint32_t kInlineArguments = 2;
  qjs::Value callback;
  std::array<qjs::Value, kInlineArguments> inline_arguments;
  std::vector<qjs::Value> more_arguments;  // the arguments after the inline ones
  uint32_t argument_count = 0;

  const qjs::Value& argument(uint32_t i) const {
    return i < kInlineArguments ? inline_arguments[i] : more_arguments[i - kInlineArguments];
  }
};

struct TickState {
  std::deque<Tick> ticks;
  bool running = false;  // set while run_microtasks runs, so it never nests
  // A budgeted run stopped among the promise jobs: the next run goes on with them before
  // the ticks they queued, so a budget delays the microtasks but never reorders them.
  bool jobs_first = false;
};

LoopState* find_loop_state(JSContext* ctx);
LoopState* loop_state(JSContext* ctx);  // created on first use; null only for a null context
TickState* find_tick_state(JSContext* ctx);
TickState* tick_state(JSContext* ctx);

void bind_loop_context(const std::shared_ptr<qjs::Context>& context);
// Throws qjs::exception when `value` is the exception marker.
void set_process_object(const std::shared_ptr<qjs::Context>& context, JSValueConst value);
// Undefined when there is no state or no process object.
qjs::Value get_process_object(const std::shared_ptr<qjs::Context>& context);
// The process object of a raw context, undefined when absent.
qjs::Value process_object_of(JSContext* ctx);
// With an empty reference: every state of this thread.
void destroy_loop_state(const std::shared_ptr<qjs::Context>& context);
void destroy_tick_state(const std::shared_ptr<qjs::Context>& context);

void register_handle(JSContext* ctx, HandleKind kind, int32_t id, bool ref, bool active);
uint64_t register_handle_token(JSContext* ctx, HandleKind kind, int32_t id, bool ref, bool active, uint64_t token);
void ref_handle(JSContext* ctx, HandleKind kind, int32_t id);
bool ref_handle_token(JSContext* ctx, HandleKind kind, int32_t id, uint64_t token);
void unref_handle(JSContext* ctx, HandleKind kind, int32_t id);
bool unref_handle_token(JSContext* ctx, HandleKind kind, int32_t id, uint64_t token);
bool activate_handle(JSContext* ctx, HandleKind kind, int32_t id, uint64_t token);
bool deactivate_handle(JSContext* ctx, HandleKind kind, int32_t id, uint64_t token);
void release_handle(JSContext* ctx, HandleKind kind, int32_t id);
bool release_handle_token(JSContext* ctx, HandleKind kind, int32_t id, uint64_t token);
int release_handles_of_kind(JSContext* ctx, HandleKind kind);
// True when a handle keeps the loop alive; a true answer also re-arms "beforeExit".
bool has_ref_handles(JSContext* ctx);

JSValue make_value(int32_t tag, int32_t payload);
JSValue new_string(JSContext* ctx, const char* text);
bool is_function(const qjs::Value& value);

}  // namespace NodeCompat::Qjs
