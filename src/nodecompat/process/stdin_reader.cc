#include "nodecompat/process/stdin_reader.h"

#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/plim_thread.h"
#include "engine/qjs.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/loop_turn.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/script_gate.h"
#include "nodecompat/core/wake_registry.h"
#include "nodecompat/data/buffer_objects.h"
#include "nodecompat/process/output_window.h"
#include "nodecompat/process/process_module.h"
#include "platform/process/process_stdio.h"

namespace NodeCompat::Qjs {

namespace {

using ChildProcess::OutputCredit;
using ChildProcess::OutputWindow;

// The size of one read, as a pipe's reader of a Node.js stream makes it.
constexpr uint64_t kStdinReadSize = 65536;
// The one keep-alive handle of a context reading stdin.
constexpr int32_t kStdinHandleId = 1;

struct StdinChunk {
  std::vector<uint8_t> bytes;  // empty with neither flag below: never queued
  bool end = false;
  std::error_code error;  // a failed read; the reader stops after it
  std::shared_ptr<const OutputCredit> credit;
};

// What the reader thread and the owning context's thread share, under `mutex`. It lives as
// long as the process: the reader may sit in read() for ever.
struct StdinSource {
  std::mutex mutex;
  std::deque<StdinChunk> chunks;
  JSContext* owner = nullptr;
  bool started = false;
  bool finished = false;  // the end or a failed read was handed over: nothing more comes
  std::shared_ptr<OutputWindow> window = std::make_shared<OutputWindow>();
};

StdinSource& source() {
  static StdinSource* shared = new StdinSource;
  return *shared;
}

void read_loop() {
  StdinSource& s = source();
  for (;;) {
    std::error_code ec;
    std::optional<std::vector<uint8_t>> bytes = read_stdin(0, kStdinReadSize, ec);
    StdinChunk chunk;
    if (!bytes) {
      chunk.error = ec;
    } else if (bytes->empty()) {
      chunk.end = true;
    } else {
      // Waits while the window is full: nothing more is read until the script takes some.
      s.window->acquire(0, bytes->size());
      chunk.credit = std::make_shared<const OutputCredit>(s.window, 0, bytes->size());
      chunk.bytes = std::move(*bytes);
    }
    const bool last = chunk.end || chunk.error;
    {
      std::lock_guard lock(s.mutex);
      s.chunks.push_back(std::move(chunk));
      // Under the lock, so the owner cannot finish its teardown meanwhile.
      if (s.owner) wake_context(s.owner);
    }
    if (last) return;
  }
}

// The reading context's side, on its own thread.
struct StdinConsumer {
  qjs::Value deliver;
  bool wanting = false;
  bool held = false;  // the keep-alive handle is registered
  uint64_t requests = 0;  // stdinRead calls so far
};

std::unordered_map<JSContext*, StdinConsumer>& consumers() {
  thread_local std::unordered_map<JSContext*, StdinConsumer> map;
  return map;
}

StdinConsumer* find_consumer(JSContext* ctx) {
  auto it = consumers().find(ctx);
  return it == consumers().end() ? nullptr : &it->second;
}

void stop_wanting(JSContext* ctx, StdinConsumer& consumer) {
  consumer.wanting = false;
  if (consumer.held) release_handle(ctx, HandleKind::ProcessStdin, kStdinHandleId);
  consumer.held = false;
}

qjs::Value stdin_read(qjs::Context& c, const qjs::Value& deliver) {
  JSContext* ctx = c.ctx;
  StdinSource& s = source();
  bool queued;
  {
    std::lock_guard lock(s.mutex);
    if (s.owner && s.owner != ctx) throw std::runtime_error("stdin is read by another context");
    // A stream resumed after its end waits for nothing, and must not keep the loop alive.
    if (s.finished) return qjs::Value(ctx, JS_UNDEFINED);
    s.owner = ctx;
    if (!s.started) {
      plim::start_thread(read_loop).detach();
      s.started = true;
    }
    queued = !s.chunks.empty();
  }
  StdinConsumer& consumer = consumers()[ctx];
  consumer.deliver = deliver;
  consumer.wanting = true;
  ++consumer.requests;
  if (!consumer.held) register_handle(ctx, HandleKind::ProcessStdin, kStdinHandleId, true, true);
  consumer.held = true;
  if (queued) wake_context(ctx);
  return qjs::Value(ctx, JS_UNDEFINED);
}

qjs::Value stdin_stop(qjs::Context& c) {
  if (StdinConsumer* consumer = find_consumer(c.ctx)) stop_wanting(c.ctx, *consumer);
  return qjs::Value(c.ctx, JS_UNDEFINED);
}

bool take_chunk(JSContext* ctx, StdinChunk& out) {
  StdinSource& s = source();
  std::lock_guard lock(s.mutex);
  if (s.owner != ctx || s.chunks.empty()) return false;
  out = std::move(s.chunks.front());
  s.chunks.pop_front();
  if (out.end || out.error) s.finished = true;
  return true;
}

qjs::Value read_error(JSContext* ctx, const std::error_code& ec) {
  try {
    throw_process_system_error(ctx, "read", ec, {});
  } catch (const qjs::exception&) {
  }
  return qjs::Value(ctx, JS_GetException(ctx));
}

int drain_stdin(const std::shared_ptr<qjs::Context>& context) {
  JSContext* ctx = context->ctx;
  int delivered = 0;
  for (;;) {
    StdinConsumer* consumer = find_consumer(ctx);
    if (!consumer || !consumer->wanting || !may_run_script(ctx)) break;
    StdinChunk chunk;
    if (!take_chunk(ctx, chunk)) break;
    ++delivered;
    qjs::Value deliver = consumer->deliver;
    std::vector<qjs::Value> args;
    if (chunk.error) {
      args = {qjs::Value(ctx, JS_UNDEFINED), read_error(ctx, chunk.error)};
    } else if (chunk.end) {
      args = {qjs::Value(ctx, JS_NULL)};
    } else {
      args = {qjs::Value::checked(ctx, new_buffer_object(ctx, chunk.bytes))};
    }
    const bool last = chunk.end || chunk.error;
    // The bytes are the stream's now: their share of the window goes back.
    chunk = {};
    if (last) stop_wanting(ctx, *consumer);
    const uint64_t requests_before = consumer->requests;
    std::vector<JSValueConst> argv;
    for (const qjs::Value& v : args) argv.push_back(v.get());
    JSValue r = call_script(ctx, deliver.get(), JS_UNDEFINED, static_cast<int>(argv.size()), argv.data());
    bool more = true;
    if (JS_IsException(r)) {
      report_uncaught_exception(ctx);
    } else {
      more = JS_ToBool(ctx, r) > 0;
      JS_FreeValue(ctx, r);
    }
    // The delivery may have stopped the stream or torn the context's state down. A stream
    // that answered false but asked again meanwhile (its reader drained it in the
    // microtasks after the delivery) goes on receiving.
    consumer = find_consumer(ctx);
    if (consumer && !more && !last && consumer->requests == requests_before) consumer->wanting = false;
  }
  return delivered;
}

bool stdin_has_pending_work(JSContext* ctx) {
  StdinConsumer* consumer = find_consumer(ctx);
  if (!consumer || !consumer->wanting) return false;
  StdinSource& s = source();
  std::lock_guard lock(s.mutex);
  return s.owner == ctx && !s.chunks.empty();
}

void cleanup_stdin_context(const std::shared_ptr<qjs::Context>& context) {
  JSContext* ctx = context->ctx;
  {
    StdinSource& s = source();
    std::lock_guard lock(s.mutex);
    if (s.owner == ctx) s.owner = nullptr;
  }
  consumers().erase(ctx);
}

}  // namespace

void add_stdin_natives(const std::shared_ptr<qjs::Context>& context, const qjs::Value& natives) {
  qjs::Context& c = *context;
  natives.set("stdinRead", c.newFunction(&stdin_read, "stdinRead"));
  natives.set("stdinStop", c.newFunction(&stdin_stop, "stdinStop"));
}

void install_stdin_loop_hooks() {
  LoopModuleHooks hooks;
  hooks.drain = &drain_stdin;
  hooks.has_pending_work = &stdin_has_pending_work;
  hooks.cleanup = &cleanup_stdin_context;
  set_loop_module_hooks(LoopModule::ProcessStdin, hooks);
}

}  // namespace NodeCompat::Qjs
