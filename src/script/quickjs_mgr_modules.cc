// The main context's module provider: builtin and CommonJS facades, then script files
// from the embedded file system (compiled artifact before source) and from disk.
#include <stdexcept>

#include "content/vfs.h"
#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"
#include "nodecompat/core/bytecode_artifact.h"
#include "nodecompat/core/module_specifiers.h"
#include "nodecompat/install/builtin_registry.h"
#include "nodecompat/install/module_resolution.h"
#include "engine/qjs.h"
#include "script/quickjs_mgr.h"
#include "script/quickjs_mgr_internal.h"

namespace fs = std::filesystem;
using namespace quickjs_mgr;

namespace {

// Makes "js" and "js/" both give "js/". The root must not be empty, since back() has no character
// to read then; the callers skip empty roots.
std::string root_prefix(const std::string& root) { return root.back() == '/' ? root : root + "/"; }

// read_path is the file whose bytes are read, while candidate is the name the module is known by.
// They differ for an artifact, whose URL and log lines thus carry the script's name.
std::optional<ModuleSource> try_vfs(const std::string& candidate, const std::string& read_path,
                                    const std::vector<std::string>& roots, bool bytecode) {
  auto bytes = read_vfs_file(read_path, roots);
  if (!bytes) return std::nullopt;
  ModuleSource found;
  // Copies the bytes out of the view, so the result owns its content and can be moved on.
  found.content = std::string(*bytes);
  found.path = candidate;
  found.from_vfs = true;
  found.is_bytecode = bytecode;
  return found;
}

// A module's URL: vfs://<path> for the embedded file system, a POSIX file URL for disk.
std::optional<std::string> module_url(const ModuleSource& source) {
  if (source.from_vfs) return "vfs://" + source.path;
  if (source.path.empty()) return std::nullopt;
  return (source.path.front() == '/' ? "file://" : "file:///") + source.path;
}

}  // namespace

namespace quickjs_mgr {

// The name is tried as it stands, then below each root. For "app/main" and the root "js", the
// artifacts sought are those of "app/main.js" and "js/app/main.js"; the name without an extension
// is not tried.
std::optional<ModuleSource> resolve_vfs_artifact(std::string_view specifier, const std::vector<std::string>& roots) {
  const fs::path s = fs::u8path(NodeCompat::normalize_vfs_specifier(specifier));
  const bool has_extension = s.has_extension();
  const std::string p = s.generic_string();
  auto attempt = [&](std::string candidate) {
    if (!has_extension) candidate += ".js";
    const std::string q = vfs::normalize_path(candidate);
    return try_vfs(q, NodeCompat::bytecode_artifact_path(q), roots, true);
  };
  if (auto found = attempt(p)) return found;
  // An absolute name is not joined to the roots; read_vfs_file has already looked for a root
  // inside it.
  if (NodeCompat::is_absolute_specifier(p)) return std::nullopt;
  for (const auto& root : roots) {
    if (root.empty()) continue;
    if (auto found = attempt(root_prefix(root) + p)) return found;
  }
  return std::nullopt;
}

// Unlike the artifact lookup, this tries a name without an extension exactly as written before
// adding ".js", at the top and again below each root.
std::optional<ModuleSource> resolve_vfs_source(std::string_view specifier, const std::vector<std::string>& roots) {
  const fs::path s = NodeCompat::file_url_specifier_to_path(specifier).value_or(fs::u8path(specifier));
  const bool has_extension = s.has_extension();
  const std::string p = s.generic_string();
  auto attempt = [&](const std::string& candidate) {
    return try_vfs(vfs::normalize_path(candidate), candidate, roots, false);
  };
  auto attempt_with_js = [&](const std::string& candidate) -> std::optional<ModuleSource> {
    if (auto found = attempt(candidate)) return found;
    if (!has_extension) return attempt(candidate + ".js");
    return std::nullopt;
  };
  if (auto found = attempt_with_js(p)) return found;
  if (NodeCompat::is_absolute_specifier(p)) return std::nullopt;
  for (const auto& root : roots) {
    if (root.empty()) continue;
    if (auto found = attempt_with_js(root_prefix(root) + p)) return found;
  }
  return std::nullopt;
}

std::vector<uint8_t> artifact_payload(const ModuleSource& source) {
  // The ABI text the build's module compiler writes: artifacts of this build load, those
  // of another engine build are refused with the check's reason.
  return NodeCompat::validate_bytecode_artifact(reinterpret_cast<const uint8_t*>(source.content.data()),
                                                source.content.size(), NodeCompat::bytecode_abi_text(),
                                                source.path, JS_GetVersion())
      .payload;
}

}  // namespace quickjs_mgr

// Tries a file URL's path, then an absolute path, then each folder in order, and the first
// readable file wins. A miss at one step falls through to the next.
std::optional<ModuleSource> QuickjsMgr::resolve_disk_file(std::string_view specifier,
                                                          const std::vector<fs::path>& dirs) const {
  auto attempt = [&](const fs::path& path) -> std::optional<ModuleSource> {
    auto candidate = with_js_extension(path);
    // The check is made on the final name, after any ".js" was added, because that is the file
    // read below.
    if (!candidate || !disk_path_allowed(*candidate)) return std::nullopt;
    auto bytes = read_file_bytes(*candidate);
    if (!bytes) return std::nullopt;
    ModuleSource found;
    found.content = std::move(*bytes);
    found.path = path_to_utf8(*candidate);
    return found;
  };
  if (auto url_path = NodeCompat::file_url_specifier_to_path(specifier)) {
    if (auto found = attempt(*url_path)) return found;
  }
  const fs::path s = fs::u8path(specifier);
  if (s.is_absolute()) {
    if (auto found = attempt(s)) return found;
  }
  for (const auto& dir : dirs) {
    // An absolute s replaces dir in this join, so for such a name the loop only repeats the
    // attempt above.
    if (auto found = attempt(dir / s)) return found;
  }
  return std::nullopt;
}

// Routes an import through the builtin facades, then packages, then script files. "fs" and
// "node:fs" both come back under the name "node:fs". An empty ModuleData means that nothing was
// found.
qjs::Context::ModuleData QuickjsMgr::load_module(std::string_view specifier) {
  const bool prefixed = specifier.size() >= 5 && specifier.starts_with("node:");
  const std::string name = NodeCompat::strip_node_prefix(specifier);

  bool package_search = true;
  // A bare "os" is the engine's own module; only "node:os" means Node's.
  if (prefixed || (name != "os" && NodeCompat::is_builtin_specifier(name))) {
    if (auto text = NodeCompat::Qjs::builtin_es_facade(context, name, argc, argv))
      return qjs::Context::ModuleData("node:" + name, std::move(*text));
    // A "node:" name without a facade skips the package search but still reaches the script file
    // lookup. A bare builtin name may still be found as a package.
    package_search = !prefixed;
  }

  // Only bare names such as "pkg" or "pkg/sub" are sought as packages; "./a.js", "/a.js" and file
  // URLs go straight to the file lookup.
  if (package_search && !NodeCompat::is_relative_specifier(specifier) &&
      !NodeCompat::is_absolute_specifier(specifier) && !NodeCompat::is_file_url_specifier(specifier)) {
    const fs::path base = script_root.empty() ? fs::current_path() : script_root;
    NodeCompat::ResolveOptions options;
    if (!allowed_roots_.empty()) options.allowed_roots = &allowed_roots_;
    // The result serves only as a test that the package exists. The facade is then built from the
    // name, not from the file found here.
    if (NodeCompat::resolve_module_file(name, base, script_dirs, options)) {
      if (auto text = NodeCompat::Qjs::commonjs_es_facade(context, name))
        return qjs::Context::ModuleData("cjs:" + name, std::move(*text));
      // The package's require threw: the import goes on with the file search, and the
      // require error is not the one reported.
      JS_FreeValue(context->ctx, JS_GetException(context->ctx));
    }
  }

  ModuleSource source;
  if (!resolve_script_file(specifier, script_dirs, script_roots, &source)) return {};
  auto url = module_url(source);
  if (!source.is_bytecode) return qjs::Context::ModuleData(std::move(url), std::move(source.content));
  // Throws std::runtime_error when the artifact is refused; there is no fallback to the source at
  // this point.
  std::vector<uint8_t> payload = artifact_payload(source);
  engine_log()->info("[Qjs] module dependency={} artifact=bytecode bytes={}", log_text(source.path), payload.size());
  return qjs::Context::ModuleData(std::move(url), std::move(payload));
}

// Answers false both for an unreadable file and for a script that threw, and load_shims then tries
// its next candidate.
bool QuickjsMgr::load_shim(const fs::path& path, const std::string& display_name) {
  auto text = read_file_bytes(path);
  if (!text || !context) return false;
  auto log = engine_log();
  log->info("[Qjs] Loading shim: {}", log_text(path.string()));
  try {
    // Evaluated as a global script, not a module, so the shim's top-level declarations are visible
    // to the scripts that run later in this context.
    context->eval(*text, path_to_utf8(path).c_str(), JS_EVAL_TYPE_GLOBAL);
    return true;
  } catch (const qjs::exception& e) {
    // Takes the exception out of the context, so it is not left pending when the next candidate is
    // evaluated.
    const ScriptError error = take_script_error(e.context());
    log->error("[Qjs] Error loading {}: {}", log_text(display_name), log_text(error.text));
    if (!error.stack.empty()) log->error("{}", log_lines(error.stack));
    return false;
  }
}

// Receives the Node layer's log lines once before_init has set it as the log hook. The message is
// passed as an argument to "{}", so braces in it are not read as format fields. Levels outside 0
// to 3 are dropped.
void engine_log_sink(int level, std::string_view message, void* /*user_data*/) {
  auto log = engine_log();
  switch (level) {
    case 0: log->debug("{}", message); break;
    case 1: log->info("{}", message); break;
    case 2: log->warn("{}", message); break;
    case 3: log->error("{}", message); break;
    default: break;
  }
}
