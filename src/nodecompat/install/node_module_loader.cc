/*
 * Implements CommonJS require for a context: it picks a builtin or resolves a file, evaluates it
 * once and caches the result. One loader per context sits in a per-thread registry, and the
 * require functions given to scripts find it there by context on each call. A call goes from such
 * a function into NodeModuleLoader::require, which tries builtins, then the embedded file system,
 * then the disk, and runs scripts through evaluate_script. A script being evaluated gets its own
 * require function, so nested calls re-enter the same loader and share its caches. The loader must
 * be registered before a require function is used, and destroyed explicitly to let go of its
 * context.
 */
#include "nodecompat/install/node_module_loader.h"

#include <stdexcept>
#include <system_error>

#include "content/vfs.h"
#include "nodecompat/core/module_specifiers.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/fs/native_file_ops.h"
#include "nodecompat/install/builtin_registry.h"
#include "nodecompat/install/module_resolution.h"
#include "engine/eval_from_line.h"
#include "engine/qjs.h"
#include "engine/value_to_string.h"

#include "nodecompat/process/process_module.h"

namespace NodeCompat::Qjs {

namespace fs = std::filesystem;

namespace {

// Being thread_local, an entry is visible only on the thread that registered it. The loader holds
// a shared reference to its context, so an entry left in the map keeps that context alive.
thread_local std::unordered_map<JSContext*, std::unique_ptr<NodeModuleLoader>> loaders;

// The root itself and up to four of its ancestors.
constexpr size_t kMaxSearchPaths = 5;

NodeModuleLoader& loader_of(JSContext* ctx) {
  NodeModuleLoader* loader = find_module_loader(ctx);
  if (!loader) throw std::runtime_error("Cannot create require: NodeModuleLoader is not installed");
  return *loader;
}

// The alias of a builtin subpath: (base builtin, property).
std::optional<std::pair<const char*, const char*>> builtin_alias(const std::string& name) {
  if (name == "assert/strict") return std::pair{"assert", "strict"};
  if (name == "dns/promises") return std::pair{"dns", "promises"};
  if (name == "stream/promises") return std::pair{"stream", "promises"};
  if (name == "util/types") return std::pair{"util", "types"};
  return std::nullopt;
}

// A byte-order mark stays; a "#!" right after it (or at the start) becomes "//".
std::string script_source_text(std::string source) {
  const size_t start = source.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  // The replacement has the same length, so columns do not shift. It is needed because
  // evaluate_script puts a wrapper line in front of the source, and "#!" is valid syntax only at
  // the very start of a script.
  if (source.compare(start, 2, "#!") == 0) source.replace(start, 2, "//");
  return source;
}

// An ES module asked for by require: the caller learns how to reach it rather than that it
// does not exist. The import's binding is the name after its scheme ("plim:sqlite" binds
// sqlite).
[[noreturn]] void throw_require_of_es_module(JSContext* ctx, const std::string& name) {
  const size_t colon = name.rfind(':');
  const std::string binding = colon == std::string::npos ? name : name.substr(colon + 1);
  NodeErrorInfo info;
  info.code = "ERR_REQUIRE_ESM";
  info.message = "require cannot load '" + name + "': it is an ES module, imported with import * as " + binding +
                 " from '" + name + "'";
  throw_error_info(ctx, info);
  throw qjs::exception(ctx);
}

}  // namespace

// An empty root means the current directory, or "." when that cannot be read. Errors are absorbed
// through the error code, so a bad root shows up later as a module that is not found.
fs::path normalize_module_root(const fs::path& root) {
  std::error_code ec;
  if (root.empty()) {
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path(".") : cwd.lexically_normal();
  }
  fs::path absolute = fs::absolute(root, ec);
  return (ec ? root : absolute).lexically_normal();
}

std::vector<fs::path> module_search_paths(const fs::path& root) {
  std::vector<fs::path> paths;
  fs::path current = normalize_module_root(root);
  // Turns "/app/" into "/app". Otherwise both spellings would be listed and one folder would use
  // up two of the five rounds. A bare "/" has no relative part and is kept.
  if (!current.has_filename() && current.has_relative_path()) current = current.parent_path();
  // "/a/b" gives "/a/b", "/a" and "/". A deep root such as "/a/b/c/d/e/f" stops at "/a/b" after
  // five rounds.
  for (size_t round = 0; round < kMaxSearchPaths && !current.empty(); ++round) {
    bool present = false;
    for (const auto& p : paths) present = present || p.string() == current.string();
    if (!present) paths.push_back(current);
    const fs::path parent = current.parent_path();
    if (parent == current) break;
    current = parent;
  }
  return paths;
}

NodeModuleLoader::NodeModuleLoader(std::shared_ptr<qjs::Context> context_, int argc_, char** argv_,
                                   const fs::path& module_root_, bool handle_console_signals)
    : context(std::move(context_)), argc(argc_), argv(argv_) {
  module_root = normalize_module_root(module_root_);
  search_paths = module_search_paths(module_root);
  process_object = build_process_module(context, argc, argv, handle_console_signals);
}

// Affects later lookups only: cached modules stay cached, and functions from require_function keep
// their own directory. The global require reads module_root on each call and follows the change.
void NodeModuleLoader::set_module_root(const fs::path& root) {
  module_root = normalize_module_root(root);
  search_paths = module_search_paths(module_root);
}

// Drops the JavaScript values the loader holds, which has to happen while the context is still
// alive. The registry calls it before letting a loader go.
void NodeModuleLoader::clear() {
  module_cache.clear();
  loading_modules.clear();
  builtin_cache.clear();
  require_functions.clear();
  process_object.reset();
}

qjs::Value NodeModuleLoader::get_builtin(const std::string& name) {
  if (auto it = builtin_cache.find(name); it != builtin_cache.end()) return it->second;
  qjs::Value value;
  if (auto alias = builtin_alias(name)) {
    // Recurses one level at most, since no base name is itself an alias. Going through get_builtin
    // caches the base too, so both names share one module.
    qjs::Value base = get_builtin(alias->first);
    value = base.isObject() || base.isFunction() ? base[alias->second] : qjs::Value();
  } else if (name == "process") {
    value = process_object;
  } else if (!load_builtin_module(&value, name, argc, argv, context)) {
    // A builtin whose module is not part of this build is missing like any other module.
    throw std::runtime_error("Cannot find module '" + name + "'");
  }
  // Reached only after a successful build, so a builder that throws leaves no entry and the next
  // call tries again.
  builtin_cache[name] = value;
  return value;
}

// Builtins come first, so a file cannot take over a builtin's name. The name without its node
// prefix serves the builtin check alone; import-only names and files are matched against the
// specifier as written.
qjs::Value NodeModuleLoader::require(const std::string& specifier, const fs::path& base_directory) {
  if (specifier.empty()) throw std::runtime_error("Cannot find module: empty spec");
  const std::string name = strip_node_prefix(specifier);
  if (is_builtin_module_name(name)) return get_builtin(name);
  for (const auto& host_module : import_only_modules)
    if (specifier == host_module) throw_require_of_es_module(context->ctx, specifier);

  ResolveOptions options;
  options.extensions_after_exact_miss = true;
  if (allowed_roots) options.allowed_roots = &*allowed_roots;
  // The embedded file system is asked first, so an embedded module hides one on disk that the same
  // specifier would reach.
  std::optional<ResolvedModule> resolved = resolve_in_vfs(specifier, base_directory, options);
  if (!resolved) resolved = resolve_module_file(specifier, base_directory, search_paths, options);
  if (!resolved) throw std::runtime_error("Cannot find module '" + specifier + "'");

  // The prefix keeps embedded and disk files with equal paths apart in the caches. For scripts the
  // same key also becomes module.id and __filename.
  const std::string key =
      resolved->in_vfs ? "vfs://" + resolved->location : fs::path(resolved->location).lexically_normal().string();
  // A cycle reaching a module whose body is still running gets what it has exported so
  // far: `module.exports` as it stands now, even when the body replaced the first object.
  if (auto it = loading_modules.find(key); it != loading_modules.end()) return it->second["exports"];
  if (auto it = module_cache.find(key); it != module_cache.end()) return it->second;

  JSContext* ctx = context->ctx;
  if (resolved->kind == ModuleKind::NativeAddon) {
    NodeErrorInfo info;
    info.message = "Native .node addons are not supported by nobejs";
    info.code = "ERR_NOT_SUPPORTED";
    throw_error_info(ctx, info);
    throw qjs::exception(ctx);
  }
  std::optional<std::string> source;
  if (resolved->in_vfs) {
    if (vfs::Vfs::GetInstance()->exists(resolved->location))
      source = std::string(vfs::Vfs::GetInstance()->read(resolved->location).text());
  } else if (auto bytes = try_read_file_bytes(resolved->location)) {
    source = std::string(bytes->begin(), bytes->end());
  }
  if (!source) throw std::runtime_error("Cannot read module '" + key + "'");

  if (resolved->kind == ModuleKind::Json) {
    // JS_ParseJSON needs a buffer that ends in a zero byte, which c_str() provides. Invalid JSON
    // throws before anything is cached. Later calls return the same object, so a change made by
    // one caller is seen by the others.
    qjs::Value parsed = qjs::Value::checked(ctx, JS_ParseJSON(ctx, source->c_str(), source->size(), key.c_str()));
    module_cache[key] = parsed;
    return parsed;
  }
  const fs::path directory = fs::path(resolved->location).parent_path();
  return evaluate_script(key, script_source_text(std::move(*source)), directory, resolved->in_vfs);
}

// Runs the source as the body of a function with the five CommonJS parameters and returns the
// final module.exports. The module is entered in both maps before any of its code runs, so a
// require cycle finds it instead of evaluating it again without end.
qjs::Value NodeModuleLoader::evaluate_script(const std::string& key, const std::string& source,
                                             const fs::path& directory, bool in_vfs) {
  qjs::Context& c = *context;
  JSContext* ctx = c.ctx;
  qjs::Value exports = c.newObject();
  qjs::Value module = c.newObject();
  module.set("exports", exports);
  module.set("filename", key);
  module.set("id", key);
  module.set("loaded", false);
  module_cache[key] = exports;
  loading_modules[key] = module;
  try {
    qjs::Value require = require_function(directory);
    // The line break before the closing brace keeps a source that ends in a "//" comment from
    // swallowing the end of the wrapper.
    const std::string wrapped =
        "(function (exports, require, module, __filename, __dirname) {\n" + source + "\n})";
    // The wrapper's own first line is line 0, so the body's lines keep their numbers in
    // stack frames and syntax errors.
    qjs::Value compiled = qjs::Value::checked(
        ctx, qjs_eval_from_line(ctx, wrapped.c_str(), wrapped.size(), key.c_str(), 0,
                                JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY));
    // Running the compiled code yields the wrapper function without calling it. JS_EvalFunction
    // consumes its argument even when it fails, hence the release().
    qjs::Value wrapper = qjs::Value::checked(ctx, JS_EvalFunction(ctx, compiled.release()));
    const std::string dirname =
        in_vfs ? "vfs://" + vfs::normalize_path(directory.generic_string()) : directory.string();
    qjs::Value filename = c.newValue(key);
    qjs::Value dir = c.newValue(dirname);
    // The array only borrows the values. filename and dir are named variables so that they live
    // until the call returns.
    JSValueConst args[5] = {exports.get(), require.get(), module.get(), filename.get(), dir.get()};
    qjs::Value::checked(ctx, JS_Call(ctx, wrapper.get(), JS_UNDEFINED, 5, args));
    module.set("loaded", true);
    // Read back from the module object because the body may have assigned a new module.exports.
    // The cache entry made before the run is replaced to match.
    qjs::Value result = module["exports"];
    module_cache[key] = result;
    loading_modules.erase(key);
    return result;
  } catch (...) {
    // Forgets the failed module, so the next require runs it again instead of returning
    // half-filled exports.
    module_cache.erase(key);
    loading_modules.erase(key);
    throw;
  }
}

// Keeps one function per directory, keyed by its text, so "/a" and "/a/" get two. The closure
// stores the directory and not the loader, which is looked up on each call.
qjs::Value NodeModuleLoader::require_function(const fs::path& directory) {
  const std::string cache_key = directory.string();
  if (auto it = require_functions.find(cache_key); it != require_functions.end()) return it->second;
  qjs::Value fn = context->newFunction(
      [directory](qjs::Context& c, qjs::Value specifier) -> qjs::Value {
        return loader_of(c.ctx).require(value_to_string(specifier), directory);
      },
      "require", 1);
  require_functions[cache_key] = fn;
  return fn;
}

// The pointer is not owned by the caller and becomes invalid when the context's loader is replaced
// or destroyed.
NodeModuleLoader* find_module_loader(JSContext* ctx) {
  auto it = loaders.find(ctx);
  return it == loaders.end() ? nullptr : it->second.get();
}

void register_module_loader(JSContext* ctx, std::unique_ptr<NodeModuleLoader> loader) {
  // Moving the old loader out leaves an empty slot, so a lookup made while clear() runs gets null.
  // The old object itself is destroyed on return, after the new one is in place.
  auto old = std::move(loaders[ctx]);
  if (old) old->clear();
  loaders[ctx] = std::move(loader);
}

void destroy_module_loader(JSContext* ctx) {
  auto it = loaders.find(ctx);
  if (it == loaders.end()) return;
  it->second->clear();
  // Taken out of the map before the erase, so the loader and its context reference are destroyed
  // on return, when the map no longer has the entry.
  auto owned = std::move(it->second);
  loaders.erase(it);
}

void set_module_root(const std::shared_ptr<qjs::Context>& context, const fs::path& root) {
  if (!context) return;
  NodeModuleLoader* loader = find_module_loader(context->ctx);
  if (!loader) throw std::runtime_error("Cannot set module root: NodeModuleLoader is not installed");
  loader->set_module_root(root);
}

// Answers with an empty path when there is no context or loader, whereas set_module_root throws if
// the loader is missing.
fs::path get_module_root(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return {};
  NodeModuleLoader* loader = find_module_loader(context->ctx);
  return loader ? loader->module_root : fs::path();
}

qjs::Value make_require_for_directory(const std::shared_ptr<qjs::Context>& context, const fs::path& directory) {
  if (!context) throw std::runtime_error("Cannot create require: null context");
  return loader_of(context->ctx).require_function(directory);
}

qjs::Value make_global_require(const std::shared_ptr<qjs::Context>& context) {
  return context->newFunction(
      [](qjs::Context& c, qjs::Value specifier) -> qjs::Value {
        NodeModuleLoader& loader = loader_of(c.ctx);
        // Resolves against the module root of the moment, not against the directory of the calling
        // script.
        return loader.require(value_to_string(specifier), loader.module_root);
      },
      "require", 1);
}

void set_allowed_module_roots(const std::shared_ptr<qjs::Context>& context, std::vector<fs::path> roots) {
  NodeModuleLoader* loader = context ? find_module_loader(context->ctx) : nullptr;
  if (!loader) throw std::runtime_error("Cannot set module roots: NodeModuleLoader is not installed");
  // Brought to the form that DiskProbe::classify gives a found file, so the two can be compared.
  // An empty list is still a restriction: it rules out every file on disk and leaves builtins and
  // embedded files reachable.
  for (auto& root : roots) root = absolute_path(root);
  loader->allowed_roots = std::move(roots);
}

// Without a loader this does nothing, unlike set_allowed_module_roots, which throws. The new list
// replaces the previous one.
void set_import_only_modules(const std::shared_ptr<qjs::Context>& context, std::vector<std::string> names) {
  NodeModuleLoader* loader = context ? find_module_loader(context->ctx) : nullptr;
  if (loader) loader->import_only_modules = std::move(names);
}

}  // namespace NodeCompat::Qjs
