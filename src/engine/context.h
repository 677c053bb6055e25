#pragma once

#include <quickjs.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/runtime.h"
#include "engine/value.h"

namespace qjs {

// One engine context, held through shared references. Only the thread that created it
// enters it (debug builds check this on every native call and eval); the layer takes no
// locks. Native callbacks find their Context through Context::get.
class Context {
 public:
  // What a module provider returns for one module name: exactly one of source and
  // bytecode (the engine's object-writer image of one module); `url` becomes
  // import.meta.url (the module name when absent).
  struct ModuleData {
    std::optional<std::string> source;
    std::optional<std::string> url;
    std::optional<std::vector<uint8_t>> bytecode;

    ModuleData() = default;
    ModuleData(std::optional<std::string> url_, std::string source_)
        : source(std::move(source_)), url(std::move(url_)) {}
    ModuleData(std::optional<std::string> url_, std::vector<uint8_t> bytecode_)
        : url(std::move(url_)), bytecode(std::move(bytecode_)) {}
  };

  // A native ES module of this context. Exports are set on the engine module when a
  // script first imports it; a value replaced later reaches only later importers.
  class Module {
   public:
    struct Export {
      const char* name;  // not copied: must outlive the context (a string literal)
      Value value;
    };

    Module(JSModuleDef* m_, JSContext* ctx_, std::string name_) : m(m_), ctx(ctx_), name(std::move(name_)) {}

    // Adds the export, or replaces the value of an export of an equal name. Throws
    // qjs::exception, changing nothing, when `value` is the engine's exception marker.
    Module& add(const char* export_name, JSValue value);
    Module& add(const char* export_name, Value value) { return add(export_name, value.release()); }

    // Adds a native function export (native_function.h).
    template <typename F>
    Module& function(const char* export_name, F&& f);

    JSModuleDef* m;
    JSContext* ctx;
    std::string name;
    std::vector<Export> exports;
  };

  using ModuleProvider = std::function<ModuleData(std::string_view)>;

  // Throws std::runtime_error "qjs: Cannot create context" or
  // "Cannot register C++ function class".
  explicit Context(JSRuntime* rt);
  // Throws std::invalid_argument "qjs: null shared runtime" for an empty reference.
  explicit Context(std::shared_ptr<Runtime> rt);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The Context of an engine context made by this layer.
  static Context& get(JSContext* ctx) { return *static_cast<Context*>(JS_GetContextOpaque(ctx)); }

  // Declares a native ES module; throws qjs::exception when the engine refuses it.
  // The reference stays valid for the context's life.
  Module& addModule(const char* module_name);

  // Evaluates `source`, whose byte after its end must be NUL. Throws qjs::exception.
  Value eval(std::string_view source, const char* filename, int flags = JS_EVAL_TYPE_GLOBAL);

  // Takes the pending exception out of the context.
  Value getException();
  Value newObject();
  Value global();

  // A script value made from a native one (js_traits.h).
  template <typename T>
  Value newValue(T&& v);

  // A script function object of class "C++ function" that calls `f`, with arguments
  // and result converted by js_traits (native_function.h).
  template <typename F>
  Value newFunction(F&& f, const char* name = "", int length = -1);

  // True on the thread that created the context.
  bool onOwnerThread() const { return std::this_thread::get_id() == owner; }

  std::shared_ptr<Runtime> runtime;
  JSContext* ctx = nullptr;
  std::deque<Module> modules;
  std::vector<std::function<void()>> cleanupCallbacks;
  bool destroying = false;
  std::function<void(Value)> rejectionHandler;
  ModuleProvider moduleProvider;

  // The `performance` object the engine puts on every new global object. The timing
  // bindings tell it apart from one a script installed.
  Value enginePerformance;
  std::thread::id owner = std::this_thread::get_id();
};

// The folder against which the default module provider resolves relative module names:
// the current directory at program start until the script host sets its module root.
void set_module_base_directory(std::filesystem::path dir);
std::filesystem::path module_base_directory();

// The default module provider: reads the named file (".js" appended when the name has
// no extension) below the module base directory.
Context::ModuleData file_module_provider(std::string_view module_name);

// The process-wide id of the native function class "C++ function".
JSClassID function_class_id();

// The layer's own class ids come from one process-wide range kept clear of the ids that
// the engine hands out per runtime, so an id means the same class on every runtime.
JSClassID allocate_class_id();

// Process-wide table of class display names; any thread may call it.
void register_class_name(JSClassID id, std::string name);
std::string registered_class_name(JSClassID id);

}  // namespace qjs
