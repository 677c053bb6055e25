/*
 * Finds the source text for an import specifier in a worker's context, trying sources in a fixed
 * order: the worker_threads facade, builtin facades, explicit "vfs:" names, the embedded tree when
 * the base directory lies in it, then disk files and CommonJS packages. The lookup helpers answer
 * none on a miss and write `resolved`, which becomes the module's name, only on a hit, so callers
 * can chain them. Disk text is read through read_disk, which applies allowed_roots; the CommonJS
 * step passes the same roots to its resolver. The loader's state is set in the constructor and
 * only read by the lookups.
 */
#include "nodecompat/worker/worker_module_loader.h"

#include <algorithm>
#include <system_error>

#include "content/vfs.h"
#include "engine/log_channel.h"
#include "nodecompat/core/module_specifiers.h"
#include "nodecompat/fs/native_file_ops.h"
#include "nodecompat/worker/worker_loader_services.h"
#include "nodecompat/worker/worker_log.h"

namespace NodeCompat::Qjs {

namespace {

namespace fs = std::filesystem;
using QjsWorker::log_line;

std::string forward_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Text made only of slashes becomes empty: find_first_not_of then gives npos, and erase(0, npos)
// clears the string.
std::string drop_leading_slashes(std::string text) {
  text.erase(0, text.find_first_not_of('/'));
  return text;
}

// The text after a "vfs://" or "vfs:" prefix; none without one.
std::optional<std::string> after_vfs_prefix(std::string_view text) {
  if (starts_with(text, "vfs://")) return std::string(text.substr(6));
  if (starts_with(text, "vfs:")) return std::string(text.substr(4));
  return std::nullopt;
}

bool is_path_like(const std::string& name) {
  return is_relative_specifier(name) || is_absolute_specifier(name) || is_file_url_specifier(name);
}

fs::path current_directory() {
  // The error_code overload keeps a removed or unreadable working directory from throwing; the
  // relative "." stands in for it.
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

}  // namespace

// search_roots is built from base_path, so base_path must stay declared before it in the class:
// members are initialised in declaration order, not in the order of this list.
WorkerModuleLoader::WorkerModuleLoader(const std::string& base_dir, std::shared_ptr<qjs::Context> context_,
                                       std::optional<std::vector<fs::path>> allowed)
    : base_path(base_dir.empty() ? current_directory() : fs::u8path(base_dir)),
      base_text(base_dir.empty() ? current_directory().string() : base_dir),
      in_vfs(starts_with(base_dir, "vfs://") || starts_with(base_dir, "vfs:")),
      search_roots{base_path, current_directory()},
      facade_text(buildWorkerThreadsFacade()),
      context(context_),
      allowed_roots(std::move(allowed)) {}

std::string WorkerModuleLoader::buildWorkerThreadsFacade() {
  // The global must be set before this module is evaluated; reading `__mod.Worker` from undefined
  // would throw. ES exports are static, so each name needs its own line, and its value is read
  // once, at evaluation.
  std::string text = "const __mod = globalThis.__node_worker_threads;\nexport default __mod;\n";
  for (const char* name : {"Worker", "isMainThread", "parentPort", "threadId", "workerData", "MessagePort",
                           "MessageChannel", "BroadcastChannel", "setEnvironmentData", "getEnvironmentData",
                           "resourceLimits", "SHARE_ENV"}) {
    text += std::string("export const ") + name + " = __mod." + name + ";\n";
  }
  return text;
}

// "vfs:\app\a.js" becomes "vfs:/app/a.js", then "/app/a.js", then "app/a.js". Text without a
// prefix gets the same slash treatment.
std::string WorkerModuleLoader::stripVfsPrefix(std::string_view text) {
  std::string s = forward_slashes(text);
  if (auto rest = after_vfs_prefix(s)) s = *rest;
  return drop_leading_slashes(std::move(s));
}

std::string WorkerModuleLoader::joinVfsPath(std::string_view base, std::string_view spec) {
  const std::string root = stripVfsPrefix(base);
  std::string rel = forward_slashes(spec);
  while (starts_with(rel, "./")) rel.erase(0, 2);
  rel = drop_leading_slashes(std::move(rel));
  std::string joined = root;
  // A base at the top of the tree has an empty root, and a separator added there would put a slash
  // in front of the path.
  if (!root.empty() && root.back() != '/') joined += '/';
  joined += rel;
  return "vfs://" + vfs::normalize_path(joined);
}

// Text without a vfs prefix is a plain miss, so callers may pass disk paths too and go on to the
// disk when this answers none.
std::optional<std::string> WorkerModuleLoader::readVfsModule(std::string_view text, std::string& resolved) {
  std::optional<std::string> rest = after_vfs_prefix(forward_slashes(text));
  if (!rest) return std::nullopt;
  std::string trimmed = drop_leading_slashes(std::move(*rest));
  if (trimmed.empty()) return std::nullopt;
  const std::string key = vfs::normalize_path(trimmed);
  const vfs::View view = vfs::Vfs::GetInstance()->read(key);
  if (!view.data) return std::nullopt;
  resolved = "vfs://" + key;
  return std::string(view.text());
}

std::optional<fs::path> WorkerModuleLoader::resolvePathSpecifier(const std::string& spec, const fs::path& base) {
  // A file URL that cannot be converted gives none, just as a bare name does.
  if (is_file_url_specifier(spec)) return file_url_specifier_to_path(spec);
  if (is_absolute_specifier(spec)) return fs::u8path(spec);
  if (is_relative_specifier(spec)) return base / fs::u8path(spec);
  return std::nullopt;
}

std::optional<std::string> WorkerModuleLoader::read_disk(const fs::path& path) const {
  // A verified start confines code to its folders: anything else reads as missing.
  if (!code_path_allowed(path, allowed_roots)) return std::nullopt;
  return NodeCompat::read_file_text(path, "utf-8");
}

// The exact path is tried first, and extensions are probed only if the path has none. "lib/util"
// tries "lib/util", "lib/util.js", "lib/util.mjs"; "lib/util.min" is tried once, because ".min"
// counts as an extension.
std::optional<std::string> WorkerModuleLoader::readModuleFile(const fs::path& path, std::string& resolved) const {
  if (auto found = readVfsModule(path.string(), resolved)) return found;
  if (auto text = read_disk(path)) {
    resolved = path.string();
    return text;
  }
  if (path.has_extension()) return std::nullopt;
  for (const char* extension : {".js", ".mjs"}) {
    fs::path candidate = path;
    // `+=` appends to the file name itself; `/=` would add ".js" as a new path component.
    candidate += extension;
    if (auto text = read_disk(candidate)) {
      resolved = candidate.string();
      return text;
    }
  }
  return std::nullopt;
}

// Unlike readModuleFile, this probes no extensions, so the entry has to name its file exactly.
std::optional<std::string> WorkerModuleLoader::readEntry(const std::string& entry, std::string& resolved) const {
  if (auto found = readVfsModule(entry, resolved)) return found;
  const fs::path path =
      is_file_url_specifier(entry) ? file_url_specifier_to_path(entry).value_or(fs::path()) : fs::u8path(entry);
  if (path.empty()) return std::nullopt;
  std::optional<std::string> text = read_disk(path);
  if (text) resolved = path.string();
  return text;
}

qjs::Context::ModuleData WorkerModuleLoader::resolveModule(std::string_view spec_view) const {
  using ModuleData = qjs::Context::ModuleData;
  const std::string spec(spec_view);
  const bool has_node_prefix = starts_with(spec, "node:");
  const std::string name = strip_node_prefix(spec);
  // May be null once the context is gone. The steps that build facades are then skipped, while
  // embedded and disk lookups still work.
  const std::shared_ptr<qjs::Context> ctx = context.lock();
  const WorkerLoaderServices& services = worker_loader_services();

  if (name == "worker_threads") return ModuleData("node:worker_threads", facade_text);

  // A bare "os" stays the engine's own module of that name.
  if ((has_node_prefix || (name != "os" && is_builtin_specifier(name))) && ctx && services.builtin_es_facade) {
    // No facade is not yet a failure: the name falls through to the lookups below.
    if (auto facade = services.builtin_es_facade(ctx, name)) return ModuleData("node:" + name, std::move(*facade));
  }

  std::string resolved;
  // An explicit vfs name is settled here; a miss never falls back to disk.
  if (starts_with(name, "vfs:")) {
    if (auto text = readVfsModule(name, resolved)) return ModuleData(resolved, std::move(*text));
    log_line(kLogError, "module not found spec=", name, " (vfs)");
    return {};
  }

  if (in_vfs) {
    if (is_relative_specifier(name)) {
      const std::string joined = joinVfsPath(base_text, name);
      if (auto text = readVfsModule(joined, resolved)) return ModuleData(resolved, std::move(*text));
      log_line(kLogError, "module not found spec=", name, " resolved=", joined, " base_dir=", base_text);
      return {};
    }
    if (auto text = readVfsModule("vfs://" + vfs::normalize_path(name), resolved)) {
      return ModuleData(resolved, std::move(*text));
    }
  }

  if (!is_path_like(name)) {
    if (auto text = readModuleFile(base_path / fs::u8path(name), resolved)) return ModuleData(resolved, std::move(*text));
    if (!has_node_prefix && ctx && services.resolve_module_file && services.commonjs_es_facade) {
      const PathList* allowed = allowed_roots ? &*allowed_roots : nullptr;
      // The file must resolve within the allowed folders before the facade is requested. The two
      // answers are separate, so a resolved file without a facade still falls through to the error
      // below.
      if (services.resolve_module_file(name, base_path, search_roots, allowed)) {
        if (auto facade = services.commonjs_es_facade(ctx, name)) return ModuleData("cjs:" + name, std::move(*facade));
      }
    }
  }

  // Bare names give no target here and end at the final log line.
  if (std::optional<fs::path> target = resolvePathSpecifier(name, base_path)) {
    if (auto text = readModuleFile(*target, resolved)) return ModuleData(resolved, std::move(*text));
    log_line(kLogError, "module not found spec=", name, " resolved=", target->string());
    return {};
  }
  log_line(kLogError, "unresolved module spec=", name, " base_dir=", base_path.string());
  return {};
}

}  // namespace NodeCompat::Qjs
