// Where scripts are looked up (the script folders, the shims) and the loading of the
// entry module up to its namespace.
#include <quickjs-libc.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "content/vfs.h"
#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"
#include "nodecompat/install/module_resolution.h"
#include "engine/qjs.h"
#include "script/quickjs_mgr.h"
#include "script/quickjs_mgr_internal.h"

namespace fs = std::filesystem;
using namespace quickjs_mgr;

namespace {

// Looked up in this order below the folder SORN_ENGINE_RES_DIR names. That folder is the resource
// folder itself, so the prefixes lack "src/resources/": web_api_shim.js is tried as
// sorn/js/web_api_shim.js, then common/js/, then js/.
constexpr const char* kEngineResourcePrefixes[] = {"sorn/js/", "common/js/", "js/"};
// Joined to disk folders as path parts, but put in front of the file name as plain text for the
// embedded file system, so each entry must keep its closing slash.
constexpr const char* kScriptPrefixes[] = {"src/resources/sorn/js/", "src/resources/common/js/", "src/resources/js/",
                                           "resources/js/"};

// The error_code overload makes a missing or unreadable path answer false instead of throwing, so
// callers can probe candidates freely.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Candidates come in order of preference: script_root is taken while still empty, so the first
// folder holding the entry wins and a root set beforehand stays. The entry check also runs for a
// folder that was already listed.
void add_script_dir(std::vector<fs::path>& dirs, fs::path& script_root, const fs::path& candidate, const char* label,
                    const std::string& entry) {
  if (!is_dir(candidate)) return;
  if (push_unique_dir(dirs, candidate)) {
    if (label && *label) {
      engine_log()->info("[Qjs] add {} script dir: {}", label, log_text(candidate.string()));
    } else {
      engine_log()->info("[Qjs] add script dir: {}", log_text(candidate.string()));
    }
  }
  if (script_root.empty() && is_file(candidate / entry)) script_root = candidate;
}

}  // namespace

namespace quickjs_mgr {

std::optional<std::string> read_file_bytes(const fs::path& path) {
  // Tested before opening, so a directory or device gives nullopt. An empty regular file still
  // gives an empty string, which callers must tell apart from nullopt.
  if (!is_file(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::string path_to_utf8(const fs::path& path) {
  std::string text = path.string();
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

}  // namespace quickjs_mgr

// Keeps insertion order, which is the search order. Paths are compared as written, without
// touching the disk, so "a/b" and "a/./b" count as two folders.
bool push_unique_dir(std::vector<fs::path>& dirs, const fs::path& dir) {
  if (dir.empty()) return false;
  for (const auto& d : dirs)
    if (d.compare(dir) == 0) return false;
  dirs.push_back(dir);
  return true;
}

// A path with an extension comes back unchecked, and the later read decides whether it exists.
// "lib/util" becomes "lib/util.js" if that file exists, but "lib/util.v2" already counts as having
// an extension and gets no ".js".
std::optional<fs::path> with_js_extension(const fs::path& path) {
  if (path.has_extension()) return path;
  fs::path js = path;
  js += ".js";
  if (is_file(js)) return js;
  return std::nullopt;
}

// Tries the path as given, then each tail of the normalized path that begins at a root. With root
// "js", "app/js/main.js" matches at 4 and ends at 6, both on slashes, so "js/main.js" is tried.
// The "js" at 12 follows a dot and is passed over.
std::optional<std::string_view> read_vfs_file(std::string_view path, const std::vector<std::string>& roots) {
  auto* vfs = vfs::Vfs::GetInstance();
  if (vfs->exists(path)) return vfs->read(path).text();
  const std::string normalized = vfs::normalize_path(path);
  if (normalized.empty()) return std::nullopt;
  for (const auto& root : roots) {
    // An empty root would be found at every position, so it is skipped.
    if (root.empty()) continue;
    for (size_t at = normalized.find(root); at != std::string::npos; at = normalized.find(root, at + 1)) {
      const size_t end = at + root.size();
      const bool starts = at == 0 || normalized[at - 1] == '/';
      const bool ends = end == normalized.size() || normalized[end] == '/';
      if (!starts || !ends) continue;
      const std::string_view tail = std::string_view(normalized).substr(at);
      if (vfs->exists(tail)) return vfs->read(tail).text();
    }
  }
  return std::nullopt;
}

// Rebuilds the folder lists from scratch, so a repeated call leaves no stale entries. It must run
// before load_shims and loadModuleExports, which search the lists filled here.
void QuickjsMgr::find_script_dirs() {
  auto log = engine_log();
  script_dirs.clear();
  script_roots.clear();
  allowed_roots_.clear();
  const bool verified = !verified_root_.empty();
  // Marking the verified root as explicit sends it through the branch below, which keeps
  // script_root and puts it first in the search order.
  if (verified && !script_root_explicit) {
    script_root = verified_root_;
    script_root_explicit = true;
  }
  if (script_root_explicit) {
    std::error_code ec;
    // weakly_canonical accepts a path whose last parts do not exist. If it fails, the root stays
    // as it was given.
    fs::path canonical = fs::weakly_canonical(script_root, ec);
    if (!ec) script_root = canonical;
    push_unique_dir(script_dirs, script_root);
  } else {
    script_root.clear();
  }

  std::vector<fs::path> bases;
  // A verified run never looks at the current directory: only the verified tree and
  // the install folder hold code then.
  if (!verified) {
    fs::path cwd = fs::current_path();
    log->info("[Qjs] script cwd: {}", log_text(cwd.string()));
    bases.push_back(cwd);
  }
  if (argv && argv[0]) {
    const fs::path exe = executable_path_from(argv[0]);
    log->info("[Qjs] script exe: {}", log_text(exe.string()));
    bases.push_back(exe.parent_path());
  }
  // A non-empty allowed_roots_ is what turns on the check in disk_path_allowed. Here bases holds
  // at most the executable's folder, as the current directory was left out above.
  if (verified) {
    allowed_roots_.push_back(fs::weakly_canonical(verified_root_));
    for (const auto& base : bases) allowed_roots_.push_back(fs::weakly_canonical(base));
  }
  // The current directory comes before the executable's folder, and dist, script and dist/script
  // before the base itself. An entry present in both dist and script therefore makes dist the
  // script root.
  for (const auto& base : bases) {
    if (!is_dir(base)) continue;
    add_script_dir(script_dirs, script_root, base / "dist", "dist", entry_script);
    add_script_dir(script_dirs, script_root, base / "script", "script", entry_script);
    add_script_dir(script_dirs, script_root, base / "dist/script", "dist/script", entry_script);
    if (script_root.empty() && is_file(base / entry_script)) script_root = base;
    if (push_unique_dir(script_dirs, base)) log->info("[Qjs] add base script dir: {}", log_text(base.string()));
  }
  for (auto& root : vfs::Vfs::GetInstance()->roots()) {
    // Logged before the move, which may leave root without its text. Empty roots are still stored,
    // and the lookups skip them.
    if (!root.empty()) log->info("[Qjs] add vfs script root: {}", log_text(root));
    script_roots.push_back(std::move(root));
  }
}

// Links and ".." are resolved first, so a path is judged by where it leads: "root/../x" does not
// pass for being spelled below root. With no allowed roots every path passes; a path that cannot
// be resolved is refused.
bool QuickjsMgr::disk_path_allowed(const fs::path& path) const {
  if (allowed_roots_.empty()) return true;
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(path, ec);
  if (ec) return false;
  return NodeCompat::path_within_roots(canonical, allowed_roots_);
}

// Each shim is sought in the development folder, the script folders, around the executable and
// last in the embedded files, until one copy runs. A disk copy that throws counts as not found, so
// the search goes on to the next one.
bool QuickjsMgr::load_shims(const std::vector<const char*>& names) {
  if (!context) return false;
  auto log = engine_log();
  const bool verified = !verified_root_.empty();
  bool all_found = true;
  for (const char* name : names) {
    // The folder part of a name is dropped for the search: "web/a.js" is looked up as "a.js".
    const fs::path file = fs::u8path(name).filename();
    bool found = false;
    // The prefixes are a generic reference parameter because the two arrays differ in length, and
    // the reference keeps the length that the range loop needs.
    auto try_dirs = [&](const std::vector<fs::path>& dirs, auto& prefixes) {
      for (const auto& dir : dirs) {
        for (const char* prefix : prefixes) {
          const fs::path candidate = dir / prefix / file;
          if (disk_path_allowed(candidate) && load_shim(candidate, name)) return true;
        }
      }
      return false;
    };
    // The development resource folder is never consulted in a verified run.
    const char* res_dir = verified ? nullptr : std::getenv("SORN_ENGINE_RES_DIR");
    if (res_dir && *res_dir && is_dir(fs::u8path(res_dir))) {
      found = try_dirs({fs::u8path(res_dir)}, kEngineResourcePrefixes);
    }
    if (!found) found = try_dirs(script_dirs, kScriptPrefixes);
    if (!found && argv && argv[0]) {
      const fs::path exe_dir = executable_path_from(argv[0]).parent_path();
      std::vector<fs::path> dirs{exe_dir};
      std::error_code ec;
      // Three levels up, so an executable in /p/out/build/bin also searches /p. A failure just
      // leaves this folder out, and in a verified run its candidates must still pass
      // disk_path_allowed.
      const fs::path up = fs::canonical(exe_dir / ".." / ".." / "..", ec);
      if (!ec && is_dir(up)) dirs.push_back(up);
      found = try_dirs(dirs, kScriptPrefixes);
    }
    if (!found) {
      auto* vfs = vfs::Vfs::GetInstance();
      for (const char* prefix : kScriptPrefixes) {
        const std::string path = std::string(prefix) + file.string();
        if (!vfs->exists(path)) continue;
        log->info("[Qjs] Loading shim from VFS: {}", log_text(path));
        try {
          context->eval(vfs->read(path).text(), path.c_str(), JS_EVAL_TYPE_GLOBAL);
          found = true;
        } catch (const qjs::exception& e) {
          log->error("[Qjs] Error loading VFS shim {}: {}", log_text(path),
                     log_text(take_script_error(e.context()).text));
        }
        // The first embedded copy that exists ends the search even when it threw, unlike on disk,
        // where the next candidate is tried.
        break;
      }
    }
    // A shim is optional and the embedded files carry none, so a packaged run misses it at
    // every start: a debug line, since it asks nothing of the user.
    if (!found) {
      log->debug("[Qjs] Shim not found: {} (dev builds: set SORN_ENGINE_RES_DIR to <engine>/src/resources)",
                log_text(file.string()));
      all_found = false;
    }
  }
  if (all_found) log->info("[Qjs] engine shim scripts loaded successfully");
  return all_found;
}

// An embedded file wins over a disk file of the same name, and a compiled artifact over its
// source. On false, result is left untouched.
bool QuickjsMgr::resolve_script_file(std::string_view name, const std::vector<fs::path>& dirs,
                                     const std::vector<std::string>& roots, ModuleSource* result) {
  if (!result) return false;
  if (auto found = resolve_vfs_artifact(name, roots)) {
    *result = std::move(*found);
    return true;
  }
  if (auto found = resolve_vfs_source(name, roots)) {
    *result = std::move(*found);
    return true;
  }
  if (auto found = resolve_disk_file(name, dirs)) {
    *result = std::move(*found);
    return true;
  }
  return false;
}

// Compiles or reads the entry, links it, runs it and settles its promise before handing out the
// namespace. Failures arrive as std::runtime_error or qjs::exception, and before_init catches
// both.
qjs::Value QuickjsMgr::loadModuleExports(const std::string& name) {
  const auto start = std::chrono::steady_clock::now();
  auto log = engine_log();
  ModuleSource source;
  if (!context || !resolve_script_file(name, script_dirs, script_roots, &source))
    throw std::runtime_error("loadModuleExports: can't read file: " + name);
  if (source.from_vfs) {
    log->info("[Qjs] load script {} from vfs: {}", log_text(name), log_text(source.path));
  } else if (!source.path.empty()) {
    log->info("[Qjs] start load script {}. path: {}", log_text(name), log_text(source.path));
  }
  const std::string filename = source.path.empty() ? name : source.path;
  JSContext* ctx = context->ctx;
  qjs::Value module;
  size_t bytes = 0;
  if (source.is_bytecode) {
    const std::vector<uint8_t> payload = artifact_payload(source);
    module = qjs::Value::checked(ctx, JS_ReadObject(ctx, payload.data(), payload.size(), JS_READ_OBJ_BYTECODE));
    bytes = payload.size();
  } else {
    // Compiling without running leaves room to set import.meta before the module's first statement
    // executes.
    module = context->eval(source.content, filename.c_str(), JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY);
    bytes = source.content.size();
  }
  if (!JS_IsModule(module.get())) throw std::runtime_error("loadModuleExports: artifact is not a valid JS module");
  // A module read from bytecode has not had its imports loaded yet, whereas compiling from source
  // has already done so.
  if (source.is_bytecode && JS_ResolveModule(ctx, module.get()) < 0) throw qjs::exception(ctx);
  if (js_module_set_import_meta(ctx, module.get(), false, true) < 0) throw qjs::exception(ctx);
  // Taken before release() below, because JS_EvalFunction consumes the module value; the namespace
  // is read through this pointer afterwards.
  auto* m = static_cast<JSModuleDef*>(JS_VALUE_GET_PTR(module.get()));
  qjs::Value result = qjs::Value::checked(ctx, JS_EvalFunction(ctx, module.release()));

  if (JS_IsPromise(result.get())) {
    JSRuntime* rt = runtime->rt;
    // Runs promise jobs alone, until the promise settles, the queue is empty or kMaxSettleJobs is
    // reached. No timers or IO are served here, so a top-level await on a timer stays pending and
    // ends in the error below.
    for (int jobs = 0; JS_PromiseState(ctx, result.get()) == JS_PROMISE_PENDING && JS_IsJobPending(rt) &&
                       jobs < kMaxSettleJobs;
         ++jobs) {
      JSContext* job_ctx = nullptr;
      if (JS_ExecutePendingJob(rt, &job_ctx) < 0) throw qjs::exception(job_ctx ? job_ctx : ctx);
    }
    const JSPromiseStateEnum state = JS_PromiseState(ctx, result.get());
    if (state == JS_PROMISE_PENDING) throw std::runtime_error("Entry module initialization is pending on timer/IO");
    if (state == JS_PROMISE_REJECTED) {
      // A rejection is not a pending exception. Throwing its reason makes it one, so that the
      // handler can fetch it from the context.
      JS_Throw(ctx, JS_PromiseResult(ctx, result.get()));
      throw qjs::exception(ctx);
    }
  }
  // Read after evaluation, when the exported bindings have their values.
  qjs::Value ns = qjs::Value::checked(ctx, JS_GetModuleNamespace(ctx, m));
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  log->info("[Qjs] module entry={} artifact={} bytes={} load_eval_us={}", log_text(source.path),
            source.is_bytecode ? "bytecode" : "source", bytes, us.count());
  return ns;
}
