#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "engine/qjs_fwd.h"

// Slots through which layers above the engine join in context creation and release.
// The engine never includes their headers: each layer fills its slots once at start-up,
// before any context exists. An empty slot does nothing.
struct EngineHooks {
  // Installs the Node compatibility layer into a new context (after the native
  // console): argc, argv, module root and whether it installs its console-control
  // handling.
  std::function<void(std::shared_ptr<qjs::Context>, int argc, char** argv, const std::filesystem::path& module_root,
                     bool console_ctrl_handler)>
      install_node_compat;
  // Removes the Node layer's per-context state before the context is dropped.
  std::function<void(std::shared_ptr<qjs::Context>)> uninstall_node_compat;
};

// Replaces the whole table.
void set_engine_hooks(EngineHooks hooks);
// A copy of the table, safe to call from any thread.
EngineHooks engine_hooks();
