#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/qjs_fwd.h"

// What an owner creates a script context from.
struct QjsRuntimeOptions {
  int argc = 0;  // the script-visible argument list, also handed to the Node layer
  char** argv = nullptr;
  bool node_compat = true;
  std::filesystem::path module_root;
  bool console_ctrl_handler = false;
  std::string label;  // names the context in diagnostics
  // When set, the context is created on the runtime it returns instead of a new one.
  std::function<std::shared_ptr<qjs::Runtime>()> runtime_provider;
  // Atomics.wait may block this context's thread (a worker's); the main context's turn
  // drives the window, so it keeps the engine's refusal.
  bool atomics_wait = false;
  // Called last, with the new context.
  std::function<void(const std::shared_ptr<qjs::Context>&)> context_init_hook;
};

// Owns one script context and its runtime: the only way the system makes a context
// (the main context and every worker's). A host holds at most one context; creating
// again replaces it. Used only by the thread that owns its context.
class QjsContextHost {
 public:
  QjsContextHost() = default;
  ~QjsContextHost();
  QjsContextHost(const QjsContextHost&) = delete;
  QjsContextHost& operator=(const QjsContextHost&) = delete;

  // Releases the held context, then creates a new one with, in order: the engine
  // library's handlers, its "std", "os" and "bjson" modules and standard globals, the
  // native console, the Node layer (when asked for) and the owner's hook. False when the
  // runtime provider gives no runtime. Failures of the installers reach the caller.
  bool create(const QjsRuntimeOptions& options);

  // Uninstalls the Node layer, collects garbage and drops the host's references. When
  // other owners still hold the context, writes one lifetime report at error level.
  void release_context();

  std::shared_ptr<qjs::Runtime> runtime;
  std::shared_ptr<qjs::Context> context;
  bool std_handlers = false;
  std::string label = "nodecompat";
  uint64_t generation = 0;  // of the held context; 0 when none is held
};

// At most the first 96 bytes (never cutting a UTF-8 sequence), control bytes and DEL
// shown as "?", and "..." appended when anything was cut.
std::string sanitize_context_label(std::string_view label);
