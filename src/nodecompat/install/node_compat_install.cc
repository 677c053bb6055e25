/*
 * Puts the Node layer into a context, takes it out again, and wires the modules together for the
 * whole process. node_compat_engine_hooks fills the process-wide tables of builtin builders, loop
 * hooks and worker services once, then returns the install and uninstall functions to the engine.
 * Installing sets up timers, microtasks and web globals, registers the module loader, and then
 * defines the globals that depend on it. Uninstalling walks the modules one by one, cleaning up
 * and releasing handles, and drops the loader and the loop state at the end.
 */
#include "nodecompat/install/node_compat_install.h"

#include <mutex>

#include "nodecompat/core/events_module.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/loop_turn.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/native_emitter.h"
#include "nodecompat/core/path_module.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/core/timers.h"
#include "nodecompat/data/buffer_objects.h"
#include "nodecompat/fs/fs_pending_calls.h"
#include "nodecompat/fs/fs_watch_bindings.h"
#include "nodecompat/install/builtin_registry.h"
#include "nodecompat/install/lazy_global.h"
#include "nodecompat/install/node_module_loader.h"
#include "nodecompat/net/dns_module.h"
#include "nodecompat/install/module_resolution.h"
#include "nodecompat/net/net_bindings.h"
#include "nodecompat/worker/worker_loader_services.h"
#include "nodecompat/worker/worker_threads_module.h"
#include "engine/error_stack_header.h"
#include "engine/qjs.h"
#include "nodecompat/http/http_classes_loader.h"
#include "nodecompat/http/http_event_dispatch.h"
#include "nodecompat/http/http_module.h"
#include "nodecompat/process/child_process_module.h"
#include "nodecompat/process/child_process_request.h"
#include "nodecompat/fs/fd_table.h"
#include "nodecompat/process/stdin_reader.h"
#include "nodecompat/net/websocket_globals.h"

namespace NodeCompat::Qjs {

namespace {

// One instance for the process, read without a lock during installation, so the slots must be
// filled before contexts are created on other threads.
NodeLayerHooks layer_hooks;

// A module that registered no cleanup hook is skipped.
void run_cleanup(LoopModule module, const std::shared_ptr<qjs::Context>& context) {
  if (auto cleanup = loop_module_hooks(module).cleanup) cleanup(context);
}

void release_kinds(JSContext* ctx, std::initializer_list<HandleKind> kinds) {
  for (HandleKind kind : kinds) release_handles_of_kind(ctx, kind);
}

}  // namespace

void set_node_layer_hooks(NodeLayerHooks hooks) { layer_hooks = hooks; }
const NodeLayerHooks& node_layer_hooks() { return layer_hooks; }

// A step that throws ends the installation without undoing the steps before it, so the caller has
// to deal with a partly equipped context.
void install_node_compat(std::shared_ptr<qjs::Context> context, int argc, char** argv,
                         const std::filesystem::path& module_root, bool handle_console_signals) {
  if (!context) return;
  JSContext* ctx = context->ctx;
  // A negative result means a JavaScript exception is pending in the context, which qjs::exception
  // carries to the caller.
  if (qjs_install_error_stack_header(ctx) < 0) throw qjs::exception(ctx);
  if (layer_hooks.register_child_process_es_module) layer_hooks.register_child_process_es_module(context);
  install_timer_globals(context);
  install_queue_microtask(context);
  install_promise_rejection_tracker(context);
  install_web_globals(context);
  // The constructor also builds the process object. In a new context this happens before
  // registration, so find_module_loader still returns null during that step.
  auto loader = std::make_unique<NodeModuleLoader>(context, argc, argv, module_root, handle_console_signals);
  // Ownership moves into the registry on the next line. The raw pointer stays usable because the
  // registry keeps the loader until it is replaced or destroyed.
  NodeModuleLoader* raw = loader.get();
  register_module_loader(ctx, std::move(loader));
  // The function looks the loader up on each call instead of holding a pointer to it, so replacing
  // the loader does not leave a stale require behind.
  qjs::Value require = make_global_require(context);
  qjs::Value global = context->global();
  global.set("require", require);
  if (!raw->process_object.isUndefined()) global.set("process", raw->process_object);
  global.set("global", global);
  define_lazy_globals(context);
}

// Each module's cleanup hook runs before its handle kinds are released, so the hook still finds
// its handles in place. The context must be alive throughout, since every step works on its
// values. A new module with loop state needs its own pair of calls here, ahead of the shared
// modules such as streams and buffers.
void uninstall_node_compat(std::shared_ptr<qjs::Context> context) {
  if (!context) return;
  JSContext* ctx = context->ctx;
  // The tracker belongs to the runtime, not to the context, so this also switches it off for other
  // contexts of the same runtime. Doing it first keeps promises rejected during the teardown from
  // being reported.
  JS_SetHostPromiseRejectionTracker(JS_GetRuntime(ctx), nullptr, nullptr);
  run_cleanup(LoopModule::ChildProcess, context);
  release_kinds(ctx, {HandleKind::ChildProcess});
  run_cleanup(LoopModule::ProcessStdin, context);
  release_kinds(ctx, {HandleKind::ProcessStdin});
  run_cleanup(LoopModule::WebSocket, context);
  release_kinds(ctx, {HandleKind::WebSocket, HandleKind::WebSocketReserved15, HandleKind::WebSocketReserved16});
  run_cleanup(LoopModule::SystemHttp, context);
  release_kinds(ctx, {HandleKind::SystemHttpRequest});
  run_cleanup(LoopModule::Http, context);
  release_kinds(ctx, {HandleKind::HttpClientRequest, HandleKind::HttpServer,
                      HandleKind::HttpAgent, HandleKind::HttpServerRequest, HandleKind::HttpServerResponse});
  run_cleanup(LoopModule::Net, context);
  release_kinds(ctx, {HandleKind::NetSocket, HandleKind::NetServer});
  run_cleanup(LoopModule::WorkerPorts, context);
  run_cleanup(LoopModule::Workers, context);
  release_kinds(ctx, {HandleKind::Worker});
  run_cleanup(LoopModule::WorkerExtension, context);
  release_kinds(ctx, {HandleKind::WorkerExtensionReserved});
  run_cleanup(LoopModule::Fs, context);
  release_kinds(ctx, {HandleKind::FsRequest});
  run_cleanup(LoopModule::Dns, context);
  release_kinds(ctx, {HandleKind::DnsRequest});
  run_cleanup(LoopModule::FsWatch, context);
  release_kinds(ctx, {HandleKind::FsWatcher, HandleKind::FsWatchFilePoller});
  cleanup_timers(context);
  release_kinds(ctx, {HandleKind::Timeout, HandleKind::Immediate});
  destroy_tick_state(context);
  cleanup_stream_module(ctx);
  teardown_buffer_objects(ctx);
  cleanup_path_module(ctx);
  cleanup_events_module(ctx);
  cleanup_native_emitters(ctx);
  // The loader goes after the modules because its caches hold their builtin objects. Destroying it
  // drops those values and its own reference to the context.
  destroy_module_loader(ctx);
  destroy_loop_state(context);
}

// May be called repeatedly: call_once guards the registrations, and each call returns a fresh pair
// of function pointers. If a registration throws, the flag stays unset and the next call runs the
// whole block again.
EngineHooks node_compat_engine_hooks() {
  // The modules' registry and loop slots, filled once before the first context exists.
  static std::once_flag slots_filled;
  std::call_once(slots_filled, [] {
    install_http_loop_hooks();
    // The program arguments are part of the common builder signature, and the builders here ignore
    // them. "http" also receives the WebSocket exports, while "https" is the plain module built
    // for the other scheme.
    set_builtin_builder("http", [](const std::shared_ptr<qjs::Context>& c, int, char**) {
      qjs::Value module = build_http_module(c, "http:");
      add_websocket_exports(c, module.get());
      return module;
    });
    set_builtin_builder("https", [](const std::shared_ptr<qjs::Context>& c, int, char**) {
      return build_http_module(c, "https:");
    });
    // Going through the loader gives http the same cached "net" object that a script gets from
    // require("net"). Without a loader, a separate module is built.
    set_http_net_module_source([](const std::shared_ptr<qjs::Context>& c) {
      NodeModuleLoader* loader = find_module_loader(c->ctx);
      return loader ? loader->get_builtin("net") : build_net_module(c);
    });
    set_builtin_builder("worker_threads", [](const std::shared_ptr<qjs::Context>& c, int, char**) {
      return build_worker_threads_module(c);
    });
    install_worker_threads_loop_hooks();
    install_fs_loop_hooks();
    // What a worker's own module loader needs of the loaders in this layer.
    WorkerLoaderServices worker_services;
    worker_services.builtin_es_facade = [](const std::shared_ptr<qjs::Context>& c, const std::string& name) {
      return builtin_es_facade(c, name, 0, nullptr);
    };
    worker_services.commonjs_es_facade = &commonjs_es_facade;
    worker_services.resolve_module_file = [](const std::string& spec, const std::filesystem::path& base, const PathList& roots,
                                             const PathList* allowed) -> std::optional<std::filesystem::path> {
      // extensions_after_exact_miss keeps its default of false, so a worker's lookup follows the
      // exact rule. The caller receives a bare disk path, which could not express a hit in the
      // embedded file system.
      ResolveOptions options;
      options.allowed_roots = allowed;
      auto found = NodeCompat::resolve_module_file(spec, base, roots, options);
      if (!found || found->in_vfs) return std::nullopt;
      return std::filesystem::path(found->location);
    };
    worker_services.module_root = &get_module_root;
    worker_services.allowed_roots = [](JSContext* ctx) -> std::optional<PathList> {
      NodeModuleLoader* loader = find_module_loader(ctx);
      // Without a loader the answer is the same empty optional as for a loader that has no
      // restriction.
      return loader ? loader->allowed_roots : std::nullopt;
    };
    worker_services.set_allowed_roots = &set_allowed_module_roots;
    set_worker_loader_services(worker_services);
    install_fs_watch_loop_hooks();
    set_builtin_builder("child_process", [](const std::shared_ptr<qjs::Context>& c, int, char**) {
      return build_child_process_module(c);
    });
    install_child_process_loop_hooks();
    // A child's stdio entry may name a descriptor of the script's fs table.
    set_stdio_descriptor_resolver([](JSContext* ctx, int32_t fd) {
      // The child gets a duplicate, so closing its handle leaves the script's descriptor open. A
      // number that is not in the table yields a handle of -1.
      std::error_code error;
      auto state = fs_internal::find_fd(ctx, fd);
      return platform::FileHandle(state ? state->handle->duplicate(error) : -1);
    });
    install_stdin_loop_hooks();
    set_builtin_builder("dns", [](const std::shared_ptr<qjs::Context>& c, int, char**) { return build_dns_module(c); });
    install_dns_loop_hooks();
    set_builtin_builder("net", [](const std::shared_ptr<qjs::Context>& c, int, char**) { return build_net_module(c); });
    install_net_loop_hooks();
    // Written straight into the shared struct. A later set_node_layer_hooks replaces the whole
    // struct, so it must supply both slots again to keep them.
    layer_hooks.register_child_process_es_module = &install_child_process_es_module;
    install_websocket_loop_hooks();
    layer_hooks.install_websocket_globals = &install_websocket_globals;
  });
  EngineHooks hooks;
  hooks.install_node_compat = &install_node_compat;
  hooks.uninstall_node_compat = &uninstall_node_compat;
  return hooks;
}

}  // namespace NodeCompat::Qjs
