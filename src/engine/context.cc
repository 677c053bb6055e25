/*
 * Binds engine runtimes and contexts to C++ owners, and carries calls, modules and errors between
 * script and native code. A Context stores its own address in the engine context, and the module
 * and rejection callbacks find their way back through it. C++ exceptions are turned into pending
 * script exceptions before control returns to the engine. Engine values held by a Context must be
 * released before its engine context, and that before the runtime. Class ids, class names and the
 * module base directory are shared by the whole process, each behind its own mutex.
 */
#include "engine/context.h"
#include "engine/shared_array_buffer_memory.h"

#include <cassert>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "engine/native_function.h"

namespace qjs {

namespace {

// The engine hands out class ids per runtime, from a counter that starts just above its
// own classes. Ids of this layer start well above that, so a class registered lazily on
// one runtime can never take an id that another runtime already gave to another class.
constexpr JSClassID kFirstLayerClassId = 256;

// Allocated once and never deleted, so code that runs late in process exit can still lock it.
std::mutex& class_id_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
JSClassID next_class_id = kFirstLayerClassId;  // guarded by class_id_mutex()

std::mutex& class_names_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Callers hold class_names_mutex() for as long as they use the returned reference.
std::unordered_map<JSClassID, std::string>& class_names() {
  static auto* names = new std::unordered_map<JSClassID, std::string>;
  return *names;
}

// A failure to read the directory gives an empty path rather than a filesystem exception, which
// would end the program when thrown from a static initializer.
std::filesystem::path current_directory_at_start() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path() : dir;
}

std::mutex module_base_mutex;
std::filesystem::path module_base = current_directory_at_start();  // guarded by module_base_mutex

// Runs when the engine frees a function object. The destroy hook, if set, ends what the record
// holds; the record's own memory then goes back to the engine's allocator.
void function_finalizer(JSRuntime* rt, JSValueConst val) {
  auto* record = static_cast<detail::FunctionRecord*>(JS_GetOpaque(val, function_class_id()));
  if (!record) return;
  if (record->destroy) record->destroy(record);
  js_free_rt(rt, record);
}

JSValue function_call(JSContext* ctx, JSValueConst func_obj, JSValueConst this_val, int argc, JSValueConst* argv,
                      int /*flags*/) {
  auto* record = static_cast<detail::FunctionRecord*>(JS_GetOpaque(func_obj, function_class_id()));
  if (!record) return JS_ThrowTypeError(ctx, "not a function");
  return record->invoke(record, ctx, this_val, argc, argv);
}

// Classes belong to a runtime, so a second context on the same runtime finds this one registered
// and returns early.
void register_function_class(JSRuntime* rt) {
  const JSClassID id = function_class_id();
  if (JS_IsRegisteredClass(rt, id)) return;
  JSClassDef def{};
  def.class_name = "C++ function";
  def.finalizer = &function_finalizer;
  def.call = &function_call;
  if (JS_NewClass(rt, id, &def) < 0) throw std::runtime_error("Cannot register C++ function class");
  register_class_name(id, "C++ function");
}

// Called by the engine when the module is first set up. It finds the Module by its engine pointer
// and hands over the export values.
int module_init(JSContext* ctx, JSModuleDef* m) {
  Context& context = Context::get(ctx);
  for (const Context::Module& module : context.modules) {
    if (module.m != m) continue;
    for (const auto& e : module.exports) {
      // JS_SetModuleExport consumes the reference it gets, so a duplicate is passed and the Export
      // keeps its own.
      if (JS_SetModuleExport(ctx, m, e.name, JS_DupValue(ctx, e.value.get())) < 0) return -1;
    }
    return 0;
  }
  JS_ThrowInternalError(ctx, "native module is not declared in this context");
  return -1;
}

JSModuleDef* module_loader(JSContext* ctx, const char* module_name, void* /*opaque*/, JSValueConst /*attributes*/) {
  try {
    Context& context = Context::get(ctx);
    Context::ModuleData data;
    if (context.moduleProvider) data = context.moduleProvider(module_name);
    // Equal flags mean that the provider gave neither form or both; a file that
    // file_module_provider did not find ends up here.
    if (data.source.has_value() == data.bytecode.has_value()) {
      JS_ThrowReferenceError(ctx, "could not load module filename '%s'", module_name);
      return nullptr;
    }
    const std::string url = data.url ? *data.url : std::string(module_name);
    // The source is a std::string, so its c_str() supplies the NUL that JS_Eval needs after the
    // text. Compiling alone runs no module code, which leaves time to fill import.meta first.
    Value compiled = Value::checked(
        ctx, data.bytecode ? JS_ReadObject(ctx, data.bytecode->data(), data.bytecode->size(), JS_READ_OBJ_BYTECODE)
                           : JS_Eval(ctx, data.source->c_str(), data.source->size(), module_name,
                                     JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY));
    if (JS_VALUE_GET_TAG(compiled.get()) != JS_TAG_MODULE) {
      JS_ThrowTypeError(ctx, "loaded artifact is not a module: '%s'", module_name);
      return nullptr;
    }
    auto* m = static_cast<JSModuleDef*>(JS_VALUE_GET_PTR(compiled.get()));
    Value meta = Value::checked(ctx, JS_GetImportMeta(ctx, m));
    meta.set("url", url);
    meta.set("main", false);
    return m;  // the engine keeps the module; the compile result is released here
  } catch (...) {
    // The engine is C code, so no C++ exception may pass through it; the failure becomes a pending
    // script exception and a null module.
    detail::js_exception_from_current(ctx);
    return nullptr;
  }
}

void rejection_tracker(JSContext* ctx, JSValueConst /*promise*/, JSValueConst reason, bool /*is_handled*/,
                       void* /*opaque*/) {
  auto* context = static_cast<Context*>(JS_GetContextOpaque(ctx));
  if (!context || !context->rejectionHandler) return;
  // Nothing may unwind into the engine: a failing handler is dropped.
  try {
    context->rejectionHandler(Value::dup(ctx, reason));
  } catch (const exception&) {
    // Takes the handler's exception out of the context, so it does not stay pending for unrelated
    // code to trip over.
    JS_FreeValue(ctx, JS_GetException(ctx));
  } catch (...) {
  }
}

// Checks the reference before the delegating constructor reads rt from it.
JSRuntime* checked_runtime(const std::shared_ptr<Runtime>& runtime) {
  if (!runtime) throw std::invalid_argument("qjs: null shared runtime");
  return runtime->rt;
}

}  // namespace

// Call only from inside a catch block: the bare throw rethrows the current exception to sort it by
// type, and with none active it would terminate. The derived standard types must come before
// std::exception, or it would catch them first. An std::invalid_argument, for example, becomes a
// TypeError with the same message.
JSValue detail::js_exception_from_current(JSContext* ctx) noexcept {
  // The message is always an argument of "%s", never a format of its own.
  try {
    throw;
  } catch (const exception&) {
    // already pending in the context
  } catch (const std::bad_alloc&) {
    JS_ThrowOutOfMemory(ctx);
  } catch (const std::invalid_argument& e) {
    JS_ThrowTypeError(ctx, "%s", e.what());
  } catch (const std::out_of_range& e) {
    JS_ThrowRangeError(ctx, "%s", e.what());
  } catch (const std::exception& e) {
    JS_ThrowPlainError(ctx, "%s", e.what());
  } catch (...) {
    JS_ThrowInternalError(ctx, "Unknown error");
  }
  return JS_EXCEPTION;
}

// Takes over the record whether or not it succeeds, so the caller must not free it after a
// failure.
JSValue detail::new_function_object(JSContext* ctx, FunctionRecord* record, const char* name, int length) {
  JSValue proto = JS_GetFunctionProto(ctx);
  JSValue obj = JS_NewObjectProtoClass(ctx, proto, function_class_id());
  JS_FreeValue(ctx, proto);
  if (JS_IsException(obj)) {
    // The object does not exist yet, so no finalizer will run and the record is released by hand.
    if (record->destroy) record->destroy(record);
    js_free_rt(JS_GetRuntime(ctx), record);
    return obj;
  }
  // From here the object owns the record, and freeing the object on a later failure releases it
  // through function_finalizer.
  JS_SetOpaque(obj, record);
  // "length" and "name" are atoms the engine predefines: the same value in every runtime,
  // never freed, so they are looked up once rather than hashed for every function made.
  static const JSAtom length_atom = JS_NewAtom(ctx, "length");
  static const JSAtom name_atom = JS_NewAtom(ctx, "name");
  if (JS_DefinePropertyValue(ctx, obj, length_atom, JS_NewInt32(ctx, length), JS_PROP_CONFIGURABLE) < 0 ||
      JS_DefinePropertyValue(ctx, obj, name_atom, JS_NewString(ctx, name ? name : ""), JS_PROP_CONFIGURABLE) < 0) {
    JS_FreeValue(ctx, obj);
    return JS_EXCEPTION;
  }
  return obj;
}

std::string Value::toString() const { return js_traits<std::string>::unwrap(ctx_, v_); }

bool Value::toBool() const { return js_traits<bool>::unwrap(ctx_, v_); }

Runtime::Runtime(const JSMallocFunctions* allocator, void* opaque, std::shared_ptr<void> keep_alive)
    : keepAlive(std::move(keep_alive)) {
  rt = allocator ? JS_NewRuntime2(allocator, opaque) : JS_NewRuntime();
  if (!rt) {
    keepAlive.reset();
    throw std::runtime_error("qjs: Cannot create runtime");
  }
  JS_SetHostPromiseRejectionTracker(rt, &rejection_tracker, nullptr);
  // Every runtime's shared memory is counted alike, so any two can share a buffer.
  install_shared_array_buffer_memory(rt);
  // No normaliser: the engine's default name resolution applies. Import attributes are
  // not checked.
  JS_SetModuleLoaderFunc2(rt, nullptr, &module_loader, nullptr, nullptr);
}

// The runtime goes first, so whatever keepAlive holds, such as an allocator's state, lasts until
// the engine has freed its memory.
Runtime::~Runtime() {
  JS_FreeRuntime(rt);
  keepAlive.reset();
}

Context::Context(JSRuntime* rt) : moduleProvider(&file_module_provider) {
  ctx = JS_NewContext(rt);
  if (!ctx) throw std::runtime_error("qjs: Cannot create context");
  JS_SetContextOpaque(ctx, this);
  try {
    register_function_class(rt);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the engine context is freed
    // here.
    JS_FreeContext(ctx);
    throw;
  }
  JSValue global_obj = JS_GetGlobalObject(ctx);
  // Read before any script can run in this context, so it is the engine's own object and not a
  // replacement.
  enginePerformance = Value(ctx, JS_GetPropertyStr(ctx, global_obj, "performance"));
  JS_FreeValue(ctx, global_obj);
}

Context::Context(std::shared_ptr<Runtime> rt) : Context(checked_runtime(rt)) { runtime = std::move(rt); }

// Cleanup callbacks run newest first, while the context still works, and see destroying already
// set. What they throw is swallowed, since a destructor must not let it out. A callback must not
// add another one, because growing the vector would invalidate the iterator.
Context::~Context() {
  destroying = true;
  for (auto it = cleanupCallbacks.rbegin(); it != cleanupCallbacks.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
    }
  }
  // The callbacks, handlers and module exports can hold script values, which need a live context
  // to be released, so all of them go before JS_FreeContext.
  cleanupCallbacks.clear();
  rejectionHandler = nullptr;
  moduleProvider = nullptr;
  enginePerformance.reset();
  modules.clear();
  JS_FreeContext(ctx);
  runtime.reset();  // last: the engine runtime outlives its context
}

Context::Module& Context::addModule(const char* module_name) {
  JSModuleDef* m = JS_NewCModule(ctx, module_name, &module_init);
  if (!m) throw exception(ctx);
  // The deque keeps references to earlier modules valid when it grows at the end, which a vector
  // would not.
  return modules.emplace_back(m, ctx, module_name);
}

// Takes ownership of the value: once wrapped in owned, it is released on every failure path too.
Context::Module& Context::Module::add(const char* export_name, JSValue value) {
  if (JS_IsException(value)) throw exception(ctx);
  Value owned(ctx, value);
  for (Export& e : exports) {
    // Names are compared by content, so equal literals at different addresses still name one
    // export.
    if (std::strcmp(e.name, export_name) == 0) {
      e.value = std::move(owned);
      return *this;
    }
  }
  // The engine is told first; an export it refuses never enters the list that module_init walks.
  if (JS_AddModuleExport(ctx, m, export_name) < 0) throw exception(ctx);
  exports.push_back({export_name, std::move(owned)});
  return *this;
}

Value Context::eval(std::string_view source, const char* filename, int flags) {
  assert(onOwnerThread() && "only the owning thread enters a context");
  return Value::checked(ctx, JS_Eval(ctx, source.data(), source.size(), filename, flags));
}

Value Context::getException() { return Value::checked(ctx, JS_GetException(ctx)); }

Value Context::newObject() { return Value::checked(ctx, JS_NewObject(ctx)); }

Value Context::global() { return Value(ctx, JS_GetGlobalObject(ctx)); }

void set_module_base_directory(std::filesystem::path dir) {
  std::lock_guard lock(module_base_mutex);
  module_base = std::move(dir);
}

std::filesystem::path module_base_directory() {
  std::lock_guard lock(module_base_mutex);
  return module_base;
}

// A missing or unopenable file leaves source empty, which module_loader reports as a
// ReferenceError; other lookup errors throw.
Context::ModuleData file_module_provider(std::string_view module_name) {
  namespace fs = std::filesystem;
  const std::string name(module_name);
  Context::ModuleData data;

  // An absolute name replaces the base directory. With base /app, "lib/a" becomes /app/lib/a.js,
  // while "lib/a.mjs" keeps its extension.
  fs::path file = module_base_directory() / fs::u8path(name);
  if (!file.filename().has_extension()) file += ".js";
  std::error_code ec;
  const bool found = fs::exists(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("exists", file, ec);
  if (found) {
    std::ifstream in(file, std::ios::binary);
    if (in) data.source.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  const auto scheme = name.find("://");
  if (scheme != std::string::npos && scheme < name.find('/')) {
    data.url = name;
  } else {
    fs::path p = fs::u8path(name);
    if (!p.is_absolute()) p = fs::path(".") / p;
    data.url = "file://" + fs::weakly_canonical(p).generic_string();
  }
  return data;
}

// Ids are handed out in increasing order and not taken back, so two callers cannot get the same
// one.
JSClassID allocate_class_id() {
  std::lock_guard lock(class_id_mutex());
  return next_class_id++;
}

// The id is allocated at the first call; initialization of a local static is thread-safe, so all
// threads see one value.
JSClassID function_class_id() {
  static const JSClassID id = allocate_class_id();
  return id;
}

void register_class_name(JSClassID id, std::string name) {
  std::lock_guard lock(class_names_mutex());
  class_names()[id] = std::move(name);
}

// Returns a copy, since another thread may change the table once the lock is released; an unknown
// id gives an empty string.
std::string registered_class_name(JSClassID id) {
  std::lock_guard lock(class_names_mutex());
  auto it = class_names().find(id);
  return it == class_names().end() ? std::string() : it->second;
}

}  // namespace qjs
