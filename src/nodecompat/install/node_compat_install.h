#pragma once

#include <filesystem>
#include <memory>

#include "engine/engine_hooks.h"
#include "engine/qjs_fwd.h"

namespace NodeCompat::Qjs {

// Installs the Node layer into a new context in its fixed order: the child_process ES
// module, timers, queueMicrotask, the rejection tracker, the web globals, the module
// loader (with the process object), the globals require, process and global, then
// globalThis.crypto (when the crypto module exists). Null context: nothing happens.
void install_node_compat(std::shared_ptr<qjs::Context> context, int argc, char** argv,
                         const std::filesystem::path& module_root, bool handle_console_signals);
// Tears the per-context state of every Node module down in the fixed order and destroys
// the loader and the loop state. Null context: nothing happens.
void uninstall_node_compat(std::shared_ptr<qjs::Context> context);

// The engine hooks that install and remove the Node layer in every context.
EngineHooks node_compat_engine_hooks();

// Install steps that modules above this layer provide; each fills its slot once at
// start-up. An empty slot does nothing.
struct NodeLayerHooks {
  void (*register_child_process_es_module)(const std::shared_ptr<qjs::Context>& context) = nullptr;
  void (*install_websocket_globals)(const std::shared_ptr<qjs::Context>& context) = nullptr;
};
void set_node_layer_hooks(NodeLayerHooks hooks);
const NodeLayerHooks& node_layer_hooks();

}  // namespace NodeCompat::Qjs
