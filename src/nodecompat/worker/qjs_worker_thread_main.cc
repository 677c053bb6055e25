// The body of every worker thread: builds the worker's context, evaluates its entry, runs
// its loop turns between waits on the inbox, tears the context down and reports the end.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "engine/log_channel.h"
#include "engine/qjs.h"
#include "engine/script_stop.h"
#include "engine/stack_limit.h"
#include "engine/value_to_string.h"
#include "nodecompat/core/loop_turn.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/native_emitter.h"
#include "nodecompat/core/process_exit.h"
#include "nodecompat/core/script_gate.h"
#include "nodecompat/core/timers.h"
#include "nodecompat/core/wake_registry.h"
#include "nodecompat/process/child_process_module.h"
#include "nodecompat/worker/message_serializer.h"
#include "nodecompat/worker/port_transfer.h"
#include "nodecompat/worker/qjs_worker.h"
#include "nodecompat/worker/worker_context_state.h"
#include "nodecompat/worker/worker_loader_services.h"
#include "nodecompat/worker/worker_log.h"
#include "nodecompat/worker/worker_module_loader.h"
#include "nodecompat/worker/worker_parent_port.h"
#include "nodecompat/worker/worker_threads_module.h"

namespace QjsWorker {

namespace {

namespace fs = std::filesystem;
using namespace NodeCompat::Qjs;

constexpr int32_t kMaxIdleWaitMs = 10;
// A worker has no frame of its own to keep: like Node, each turn empties its microtask
// queues before the worker looks at its inbox again.
constexpr MicrotaskBudget kPumpLimits = kUnboundedMicrotasks;

bool is_vfs_text(const std::string& text) { return text.rfind("vfs://", 0) == 0 || text.rfind("vfs:", 0) == 0; }

fs::path current_directory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

int64_t elapsed_us(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since).count();
}

// The pending exception as the worker's error text: its string form with its stack when
// that is truthy (error_report_text). Takes the exception.
std::string take_error_text(JSContext* ctx) {
  qjs::Value ex(ctx, JS_GetException(ctx));
  std::string text = value_to_string(ex);
  if (ex.isObject()) {
    qjs::Value stack(ctx, JS_GetPropertyStr(ctx, ex.get(), "stack"));
    if (JS_IsException(stack.get())) {
      JS_FreeValue(ctx, JS_GetException(ctx));
    } else if (JS_ToBool(ctx, stack.get()) > 0) {
      text = error_report_text(text, value_to_string(stack));
    }
  }
  return text;
}

bool jobs_or_ticks_pending(JSContext* ctx) { return JS_IsJobPending(JS_GetRuntime(ctx)) || has_pending_ticks(ctx); }

// Runs every pending engine job; a failing job goes the uncaught-exception road. True
// when any ran.
bool run_all_jobs(JSContext* ctx) {
  bool ran = false;
  JSContext* job_ctx = nullptr;
  for (;;) {
    const int r = JS_ExecutePendingJob(JS_GetRuntime(ctx), &job_ctx);
    if (r == 0) break;
    ran = true;
    if (r < 0 && job_ctx) report_uncaught_exception(job_ctx);
  }
  return ran;
}

}  // namespace

void QjsWorker::threadMain() {
  thread_id.store(static_cast<uint32_t>(::syscall(SYS_gettid)));
  log_line(kLogDebug, "start worker id=", id, " tid=", thread_id.load(), " entry=", config.entry,
           " base_dir=", config.base_dir);
  if (config.worker_data) {
    log_line(kLogDebug, "worker id=", id, " tid=", thread_id.load(), " data size=", config.worker_data->bytes.size());
  }

  QjsRuntimeOptions options;
  options.node_compat = true;
  options.module_root =
      !config.base_dir.empty() && !is_vfs_text(config.base_dir) ? fs::u8path(config.base_dir) : current_directory();
  options.console_ctrl_handler = false;
  options.label = "worker:" + std::to_string(id);
  options.atomics_wait = true;
  auto [init_hook, provider] = detail::copy_hooks();
  options.runtime_provider = std::move(provider);
  options.context_init_hook = std::move(init_hook);

  int32_t exit_code = 0;
  std::string error_text;
  std::shared_ptr<qjs::Context> context;
  // Script failures outside the loop: the recorded exit code wins; otherwise code 1 and
  // the text, unless a close request interrupted the script.
  auto script_failure = [&] {
    JSContext* ctx = context->ctx;
    if (std::optional<int32_t> code = worker_exit_code(ctx)) {
      exit_code = *code;
      JS_FreeValue(ctx, JS_GetException(ctx));
      return;
    }
    exit_code = 1;
    if (close_requested.load()) {
      JS_FreeValue(ctx, JS_GetException(ctx));
    } else {
      error_text = take_error_text(ctx);
    }
  };

  try {
    if (!context_host || !context_host->create(options)) {
      throw std::runtime_error("Worker failed to initialize node-compatible runtime");
    }
    context = context_host->context;
    if (!context) throw std::runtime_error("Worker received null QuickJS context");
    JSContext* ctx = context->ctx;
    mark_worker_context(ctx);  // before any script of the worker runs
    NodeCompat::register_wake_callback(ctx, [this] { wakeWorker(); });

    JSRuntime* rt = JS_GetRuntime(ctx);
    qjs::install_stop_flag(rt, &close_requested);
    if (config.memory_limit != 0) JS_SetMemoryLimit(rt, static_cast<size_t>(config.memory_limit));
    // A stack size the script asked for (resourceLimits.stackSizeMb) holds; otherwise the
    // engine may use the thread's whole stack but its margin, as the script thread does.
    if (config.stack_size != 0) {
      JS_SetMaxStackSize(rt, static_cast<size_t>(config.stack_size));
    } else {
      apply_main_stack_limit(rt);
    }
    log_line(kLogDebug, "running worker id=", id, " tid=", thread_id.load());

    try {
      int32_t emitter_id = 0;
      qjs::Value parent_port = create_native_emitter(context, &emitter_id);
      parent_port.set("postMessage", make_post_from_worker(context, id, config.owner));
      parent_port.set("ref", make_null_function(context));
      parent_port.set("unref", make_null_function(context));
      // close(): the port takes no more messages, so its listeners no longer keep the
      // worker alive; 'close' follows in the next turn.
      auto port_closed = std::make_shared<bool>(false);
      parent_port.set("close", context->newFunction([port_closed](qjs::Context& c) -> qjs::Value {
        *port_closed = true;
        return qjs::Value(c.ctx, JS_UNDEFINED);
      }, "close", 0));
      bool close_emitted = false;

      qjs::Value worker_data(ctx, JS_UNDEFINED);
      if (config.worker_data) {
        NodeCompat::Qjs::Message& data = *config.worker_data;
        JSValue read = from_bytes(ctx, data);
        if (JS_IsException(read)) {
          discard_message_ports(ctx, data);
          throw qjs::exception(ctx);
        }
        worker_data = qjs::Value::checked(ctx, adopt_message_ports(context, read, data));
      }

      qjs::Value limits = context->newObject();
      limits.set("maxOldGenerationSizeMb", config.max_old_generation_size_mb);
      limits.set("maxYoungGenerationSizeMb", config.max_young_generation_size_mb);
      limits.set("codeRangeSizeMb", config.code_range_size_mb);
      limits.set("stackSizeMb", config.stack_size_mb);
      WorkerIdentity identity;
      identity.thread_id = id;
      identity.parent_port_emitter = emitter_id;
      identity.parent_port = parent_port;
      identity.worker_data = std::move(worker_data);
      identity.resource_limits = std::move(limits);
      identity.environment_data = copy_environment_data(config.environment_data);
      installWorkerIdentity(context, std::move(identity));

      context->global().set("__node_worker_threads", build_worker_threads_module(context));

      const WorkerLoaderServices& services = worker_loader_services();
      if (config.allowed_roots && services.set_allowed_roots) services.set_allowed_roots(context, *config.allowed_roots);
      auto loader = std::make_shared<WorkerModuleLoader>(config.base_dir, context, config.allowed_roots);
      context->moduleProvider = [loader](std::string_view spec) { return loader->resolveModule(spec); };

      std::string source;
      std::string file_name = config.entry;
      if (config.is_eval) {
        source = config.eval_source;
      } else {
        std::string resolved;
        std::optional<std::string> text = loader->readEntry(config.entry, resolved);
        if (!text) throw std::runtime_error("Worker cannot read entry: " + config.entry);
        source = std::move(*text);
        if (!resolved.empty()) file_name = resolved;
      }

      const auto started = std::chrono::steady_clock::now();
      qjs::Value result =
          context->eval(source, file_name.c_str(), config.is_eval ? JS_EVAL_TYPE_GLOBAL : JS_EVAL_TYPE_MODULE);
      // A module's evaluation settles its promise at once unless it awaits at the top;
      // a rejection there is the entry's failure.
      if (JS_IsPromise(result.get()) && JS_PromiseState(ctx, result.get()) == JS_PROMISE_REJECTED) {
        JS_Throw(ctx, JS_PromiseResult(ctx, result.get()));
        throw qjs::exception(ctx);
      }
      result = qjs::Value();
      if (config.is_eval) {
        log_line(kLogDebug, "eval entry bytes=", source.size(), " load_eval_us=", elapsed_us(started));
      } else {
        log_line(kLogDebug, "module entry=", file_name, " artifact=source bytes=", source.size(),
                 " load_eval_us=", elapsed_us(started));
      }

      // The turn loop.
      bool closing = false;
      for (;;) {
        if (close_requested.load()) closing = true;
        NodeCompat::Qjs::Message message;
        auto handle = [&](NodeCompat::Qjs::Message& m) {
          if (m.quit) {
            closing = true;
          } else if (!*port_closed) {
            // Each message is a callback of its own: its microtasks run before the next.
            const CallbackDelivery delivery(ctx);
            dispatchMessage(context, parent_port, std::move(m));
          }
        };
        if (!closing) {
          int32_t wait = 0;
          if (!jobs_or_ticks_pending(ctx)) {
            wait = static_cast<int32_t>(std::min<int64_t>(next_timer_delay_ms(ctx), kMaxIdleWaitMs));
          }
          if (waitForMessage(message, wait)) {
            handle(message);
            while (waitForMessage(message, 0)) handle(message);
          }
        } else {
          while (waitForMessage(message, 0)) handle(message);
        }

        try {
          if (*port_closed && !close_emitted) {
            close_emitted = true;
            const CallbackDelivery delivery(ctx);
            emit_native_event(ctx, emitter_id, "close", 0, nullptr);
          }
          pump_worker_context(ctx, kPumpLimits);
        } catch (const qjs::exception&) {
          // A fatal error of the context, or the exit that process.exit throws.
          if (std::optional<int32_t> code = worker_exit_code(ctx)) {
            exit_code = *code;
            JS_FreeValue(ctx, JS_GetException(ctx));
          } else {
            exit_code = 1;
            // A close request that interrupted the script is a stop, not a failure.
            if (close_requested.load()) {
              JS_FreeValue(ctx, JS_GetException(ctx));
            } else {
              error_text = take_error_text(ctx);
            }
          }
          break;
        }

        if (!closing) {
          if (queueSize() > 0 || has_pending_microtasks(ctx) || has_ref_handles(ctx) ||
              (*port_closed && !close_emitted) || (!*port_closed && hasMessageListener(ctx, parent_port.get()))) {
            continue;
          }
          exit_code = process_exit_code(ctx);
          break;
        }
        const bool ran = run_all_jobs(ctx);
        if (queueSize() > 0 || has_pending_microtasks(ctx)) {
          if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        break;
      }
    } catch (const qjs::exception&) {
      script_failure();
    }
    if (auto hook = detail::loop_end_hook()) hook(id);
  } catch (const qjs::exception&) {
    if (context) {
      script_failure();
    } else {
      exit_code = 1;
      error_text = "worker thread exception";
    }
  } catch (const std::exception& e) {
    exit_code = 1;
    error_text = e.what();
  } catch (...) {
    exit_code = 1;
    error_text = "worker thread exception";
  }

  // Teardown, on every path.
  if (context) {
    JSContext* ctx = context->ctx;
    qjs::clear_stop_flag(JS_GetRuntime(ctx));
    NodeCompat::unregister_wake_callback(ctx);
    try {
      context->moduleProvider = nullptr;
      erase_worker_context_data(ctx);
      context.reset();
      context_host->release_context();  // removes the Node layer, then frees the context
    } catch (...) {
      if (error_text.empty() && exit_code == 0) exit_code = 1;
    }
  } else if (context_host) {
    try {
      context_host->release_context();
    } catch (...) {
    }
  }
  exited.store(true);
  log_line(kLogDebug, "exited worker id=", id, " tid=", thread_id.load(), " queue_size=", queueSize());

  if (!error_text.empty()) {
    WorkerEvent error;
    error.owner = config.owner;
    error.worker_id = id;
    error.kind = WorkerEvent::kError;
    error.error = error_text;
    pushEvent(std::move(error));
  }
  WorkerEvent exit;
  exit.owner = config.owner;
  exit.worker_id = id;
  exit.kind = WorkerEvent::kExit;
  exit.exit_code = exit_code;
  pushEvent(std::move(exit));
}

}  // namespace QjsWorker
