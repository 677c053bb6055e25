// script-runner: runs one script file in a main context with what exists of the Node
// layer, pumped the way the logic thread pumps it, and exits with the script's code.
//
//   script-runner [--host-modules] <file.js> [arguments...]
//
// --host-modules installs what the script host adds to its contexts: the main context's
// native modules (hwinfo, system_monitor, tracker) and, through the worker registry's
// hook, those of every worker context (hwinfo, dpapi), in the host's order. Only the
// script-runner-host build has them: linking the host's modules costs every start the
// loading of the desktop libraries, so the plain runner, which most tests and the start-up
// benchmark use, leaves them out.
//
// Console lines go to stdout (warnings and errors to stderr). The run ends when the loop
// has nothing left to do ("beforeExit", then "exit" with process.exitCode), when the
// script calls process.exit, on a fatal error (1) or on an unhandled ctrl-c (SIGINT,
// 130) or ctrl-break (SIGQUIT, 149).
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/plim_thread.h"
#include "nodecompat/core/exit_control.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/loop_turn.h"
#include "nodecompat/core/process_exit.h"
#include "nodecompat/core/wake_poller.h"
#include "nodecompat/core/wake_registry.h"
#include "platform/process/process_state.h"
#include "platform/process/standard_descriptors.h"
#include "platform/signals/signal_dispatcher.h"
#include "engine/engine_hooks.h"
#include "engine/log_channel.h"
#include "engine/qjs.h"
#include "engine/qjs_context_host.h"
#include "engine/stack_limit.h"
#include "runner_node_layer.h"
#ifdef PLIM_RUNNER_HOST_MODULES
#include "monitor/system_monitor.h"
#include "script/native_module_installers.h"
#endif

namespace {

using namespace NodeCompat::Qjs;

constexpr auto kTurnInterval = std::chrono::milliseconds(8);
constexpr MicrotaskBudget kBudget{1000, 1.0};

// Shared with the exit handler and the wake function, which run on other threads.
struct RunState {
  std::mutex mutex;
  std::condition_variable wake;
  bool woken = false;
  NodeCompat::WakePoller poller;
  bool exit_requested = false;
  int exit_code = 0;
};

void on_exit_request(int code, void* user) {
  auto* state = static_cast<RunState*>(user);
  std::lock_guard lock(state->mutex);
  if (state->exit_requested) return;  // the first request decides the code
  state->exit_requested = true;
  state->exit_code = code;
  state->woken = true;
  state->wake.notify_one();
}

bool exit_requested(RunState& state) {
  std::lock_guard lock(state.mutex);
  return state.exit_requested;
}

void wait_for_turn(RunState& state, int64_t next_timeout_ms) {
  const auto wait = std::min<int64_t>(next_timeout_ms, kTurnInterval.count());
  const bool sleeps = wait > 0;
  if (sleeps) state.poller.before_sleep();
  std::unique_lock lock(state.mutex);
  const bool woken = state.wake.wait_for(lock, std::chrono::milliseconds(wait), [&] { return state.woken; });
  if (sleeps) state.poller.after_sleep(woken);
  state.woken = false;
}

// The console writes through the Node layer's log as well. The engine's and the worker
// registry's diagnostics ("[Qjs]", "[QjsWorker]") are the host log's: their warnings and
// errors go to stderr, the rest nowhere, so that stdout carries only what the script prints
// and stderr only what it and its failures write.
void runner_log(int level, std::string_view text, void*) {
  static std::mutex mutex;
  const bool diagnostic = text.starts_with("[QjsWorker] ") || text.starts_with("[Qjs] ");
  if (diagnostic && level < NodeCompat::Qjs::kLogWarning) return;
  std::lock_guard lock(mutex);
  std::FILE* out = diagnostic || level >= 2 ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

#ifdef PLIM_RUNNER_HOST_MODULES
void install_host_main_modules(const std::shared_ptr<qjs::Context>& context) {
  install_hwinfo_module(context);
  install_system_monitor_module(context);
  install_tracker_bindings(context);
}

void install_host_worker_modules(const std::shared_ptr<qjs::Context>& context) {
  install_hwinfo_module(context);
  install_dpapi_module(context);
}
#endif

// Through stdio rather than a file stream: the first stream would build the C++ locale
// (two dozen facets), which nothing else in a run needs, at a cost to every start. Read
// straight into the text, sized by the file where it knows its size, so that a start
// touches no buffer pages besides.
bool read_file(const std::string& path, std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  struct stat info {};
  if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
    std::fclose(file);
    return false;
  }
  // One byte more than the known size, so that the read that meets the end needs no growth.
  size_t chunk = info.st_size > 0 ? static_cast<size_t>(info.st_size) + 1 : 4096;
  size_t used = 0;
  for (;;) {
    text.resize(used + chunk);
    const size_t count = std::fread(text.data() + used, 1, chunk, file);
    used += count;
    if (count < chunk) break;
    chunk = used;  // a file longer than it said: double the room
  }
  text.resize(used);
  const bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

bool loop_idle(JSContext* ctx) { return !has_ref_handles(ctx) && !has_pending_microtasks(ctx); }

// Evaluates the script; a throw from its top level goes the uncaught-exception road.
void run_main_script(qjs::Context& context, const std::string& path, const std::string& source) {
  try {
    context.eval(source, path.c_str(), JS_EVAL_TYPE_GLOBAL);
  } catch (const qjs::exception&) {
    report_uncaught_exception(context.ctx);
  }
}

int pump_until_done(const std::shared_ptr<qjs::Context>& context, RunState& state) {
  JSContext* ctx = context->ctx;
  for (;;) {
    if (exit_requested(state)) return 0;
    const uint16_t result = pump_context(context, kBudget);
    if (exit_requested(state)) return 0;
    if (loop_idle(ctx)) {
      const int code = runner_exit_code(context);
      emit_before_exit(context, code);
      if (exit_requested(state)) return 0;
      if (loop_idle(ctx)) {
        emit_exit(context, runner_exit_code(context));
        return runner_exit_code(context);
      }
      continue;
    }
    if (result & kTurnWorkRemains) continue;
    wait_for_turn(state, next_timeout_ms(ctx));
  }
}


// Runs the script and its loop to the end on the calling thread; the exit code.
int run_script(const std::string& path, const std::string& source, int argc, char** argv,
               [[maybe_unused]] bool host_modules, RunState& state) {
  QjsContextHost host;
  QjsRuntimeOptions options;
  // As a user of Node on Linux expects it: the executable, the script's absolute path,
  // then the script's own arguments.
  std::vector<std::string> script_args = {NodeCompat::exec_path(), std::filesystem::absolute(path).string()};
  script_args.insert(script_args.end(), argv + 2, argv + argc);
  std::vector<char*> script_argv;
  for (std::string& arg : script_args) script_argv.push_back(arg.data());
  script_argv.push_back(nullptr);
  options.argc = static_cast<int>(script_args.size());
  options.argv = script_argv.data();
  options.console_ctrl_handler = true;
  options.label = "script-runner";
#ifdef PLIM_RUNNER_HOST_MODULES
  if (host_modules) {
    register_host_builtins();
    options.context_init_hook = &install_host_main_modules;
    QjsWorker::QjsWorker::setContextInitHook(&install_host_worker_modules);
  }
#endif
  if (!host.create(options)) {
    std::fprintf(stderr, "script-runner: cannot create a context\n");
    return 1;
  }
  JSContext* ctx = host.context->ctx;
  apply_main_stack_limit(JS_GetRuntime(ctx));
  // Notified after the lock is let go, so the woken thread does not block on it at once;
  // the state outlives the callback, which is unregistered before the state ends.
  NodeCompat::register_wake_callback(ctx, [&state] {
    {
      std::lock_guard lock(state.mutex);
      state.woken = true;
    }
    state.poller.signal();
    state.wake.notify_one();
  });
  run_main_script(*host.context, path, source);
  const int code = pump_until_done(host.context, state);
  NodeCompat::unregister_wake_callback(ctx);
  host.release_context();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // As in the host, before anything is opened.
  platform::process::open_closed_standard_descriptors();
  // The host's allocator policy (see src/app/main.cc for why), so that scripts run here as
  // they run in the host.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Before any thread exists, so that every thread inherits the blocked console signals.
  platform::signals::block_console_signals();
  // A closed reader of our output is a write error, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  const bool host_modules = argc >= 2 && std::string_view(argv[1]) == "--host-modules";
  if (host_modules) {
#ifndef PLIM_RUNNER_HOST_MODULES
    std::fprintf(stderr, "script-runner: --host-modules needs the script-runner-host build\n");
    return 2;
#endif
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: script-runner [--host-modules] <file.js> [arguments...]\n");
    return 2;
  }
  const std::string path = argv[1];
  std::string source;
  if (!read_file(path, source)) {
    std::fprintf(stderr, "script-runner: cannot read %s\n", path.c_str());
    return 2;
  }

  RunState state;
  NodeCompat::set_exit_handler(&on_exit_request, &state);
  set_engine_hooks(runner_engine_hooks());
  set_log_hook(&runner_log, nullptr);

  // The script thread of the host runs on a stack of its own size; the main thread has only
  // what the shell's limit gives, so the script runs on a thread of that size here too.
  int code = 0;
  plim::SizedThread script = plim::start_thread(kScriptThreadStackSize, [&] {
    code = run_script(path, source, argc, argv, host_modules, state);
  });
  script.join();
#ifdef PLIM_RUNNER_HOST_MODULES
  // The monitor's sampler outlives the context; it ends before exit destroys statics.
  monitor::SystemMonitor::stopSampler();
#endif
  NodeCompat::set_exit_handler(nullptr, nullptr);
  std::fflush(stdout);
  std::lock_guard lock(state.mutex);
  return state.exit_requested ? state.exit_code : code;
}
