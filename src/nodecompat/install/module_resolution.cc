/*
 * Turns a require or import specifier into a file, once against the embedded file system and once
 * against the disk. Both sides follow the same plan: a relative or absolute name is probed as a
 * file and then as a folder, and a bare name is probed the same way under node_modules in the base
 * directory and its ancestors. A folder is entered through the "main" of its package.json, then
 * through its index files. The first hit wins, so the order of the probes is the order of
 * precedence. Nothing is cached here, and a miss is an empty optional rather than an exception.
 */
#include "nodecompat/install/module_resolution.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "common/bounded_json.h"
#include "content/vfs.h"
#include "nodecompat/fs/native_file_ops.h"

namespace NodeCompat {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool is_relative(std::string_view s) { return s.starts_with("./") || s.starts_with("../"); }

// Both sides: "/name" is absolute; on this platform that is also every absolute path.
bool is_absolute(std::string_view s) { return !s.empty() && s[0] == '/'; }

std::string generic(const fs::path& p) {
  std::string text = p.generic_string();
  // generic_string() leaves backslashes alone on a POSIX platform, so they are replaced by hand to
  // get keys with "/" separators.
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The "main" text of a package.json, when it parses to an object with a string "main".
std::optional<std::string> package_main_of(std::string_view text) {
  nlohmann::json doc = parse_bounded_json(text, false);
  // Text that fails to parse comes back as a discarded value and counts as having no "main", so a
  // broken package.json makes the probe fall through to the index files.
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("main");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// ---- VFS side ----

std::optional<ResolvedModule> vfs_hit(const std::string& key) {
  if (key.empty() || !vfs::Vfs::GetInstance()->exists(key)) return std::nullopt;
  return ResolvedModule{module_kind_of(key), key, true};
}

// "lib/a" is tried as "lib/a", "lib/a.js" and "lib/a.json". "lib/user.model" already has an
// extension, so it stops after the exact miss unless extensions_after_exact_miss is set.
std::optional<ResolvedModule> probe_vfs_file(const std::string& candidate, const ResolveOptions& options) {
  const std::string key = vfs::normalize_path(candidate);
  if (auto hit = vfs_hit(key)) return hit;
  if (key.empty()) return std::nullopt;
  if (fs::path(key).has_extension() && !options.extensions_after_exact_miss) return std::nullopt;
  for (const char* ext : {".js", ".json"}) {
    if (auto hit = vfs_hit(key + ext)) return hit;
  }
  return std::nullopt;
}

std::optional<ResolvedModule> probe_vfs_directory(const std::string& candidate, const ResolveOptions& options) {
  const std::string dir = vfs::normalize_path(candidate);
  if (dir.empty()) return std::nullopt;
  const std::string package = dir + "/package.json";
  if (vfs::Vfs::GetInstance()->exists(package)) {
    if (auto main = package_main_of(vfs::Vfs::GetInstance()->read(package).text())) {
      // "main" is tried as a file and not as another folder, so this side has no recursion and
      // needs no depth limit.
      if (auto hit = probe_vfs_file(dir + "/" + *main, options)) return hit;
    }
  }
  if (auto hit = probe_vfs_file(dir + "/index.js", options)) return hit;
  return probe_vfs_file(dir + "/index.json", options);
}

// ---- disk side ----

struct DiskProbe {
  // Held by reference, so the options must outlive the probe; resolve_module_file keeps both
  // within one call.
  const ResolveOptions& options;

  bool allowed(const fs::path& p) const {
    return !options.allowed_roots || path_within_roots(p, *options.allowed_roots);
  }

  std::optional<ResolvedModule> classify(const fs::path& p) const {
    // Tested before stat, so a path outside the allowed folders is not even looked at on disk.
    if (!allowed(p)) return std::nullopt;
    struct stat st {};
    // stat follows links, so a link to a regular file counts as a file. Folders, sockets and
    // devices do not, which is what sends a folder name on to directory().
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const fs::path resolved = absolute_path(p);
    // The real path decides: a link that leads out of the allowed folders is not found.
    if (!allowed(resolved)) return std::nullopt;
    return ResolvedModule{module_kind_of(resolved), resolved.string(), false};
  }

  std::optional<ResolvedModule> file(const fs::path& p) const {
    if (auto hit = classify(p)) return hit;
    if (p.filename().has_extension() && !options.extensions_after_exact_miss) return std::nullopt;
    for (const char* ext : {".js", ".json", ".node"}) {
      if (auto hit = classify(fs::path(p.string() + ext))) return hit;
    }
    return std::nullopt;
  }

  std::optional<ResolvedModule> directory(const fs::path& p, int depth) const {
    // Depths 0 to 32 are searched and 33 is refused. A "main" of "." recurses on the same folder
    // until that refusal, after which the call at depth 32 goes on to its index files, so index.js
    // is still found.
    if (depth > kMaxPackageMainDepth || !allowed(p) || !path_exists(p)) return std::nullopt;
    if (auto text = read_file_text(p / "package.json", "utf-8")) {
      if (auto main = package_main_of(*text)) {
        const fs::path target = p / fs::path(*main);
        // The file probe comes first, so a "main" of "lib" prefers "lib.js" to "lib/index.js".
        // When neither probe hits, the folder's own index files are the fallback.
        if (auto hit = file(target)) return hit;
        if (auto hit = directory(target, depth + 1)) return hit;
      }
    }
    for (const char* index : {"index.js", "index.json", "index.node"}) {
      if (auto hit = classify(p / index)) return hit;
    }
    return std::nullopt;
  }

  std::optional<ResolvedModule> file_or_directory(const fs::path& p) const {
    if (auto hit = file(p)) return hit;
    return directory(p, 0);
  }
};

}  // namespace

ModuleKind module_kind_of(const fs::path& file) {
  const std::string ext = lower(file.extension().string());
  if (ext == ".json") return ModuleKind::Json;
  if (ext == ".node") return ModuleKind::NativeAddon;
  return ModuleKind::Script;
}

// Compares whole path components, not characters: the root "/app" holds "/app/x.js" but not
// "/application/x.js". Normalizing first removes "..", so "/app/../etc" is judged as "/etc". Links
// are not followed here, which is why DiskProbe::classify asks a second time with the resolved
// path. An empty list of roots holds nothing.
bool path_within_roots(const fs::path& path, const std::vector<fs::path>& roots) {
  std::error_code ec;
  const fs::path p = fs::absolute(path, ec).lexically_normal();
  if (ec) return false;
  for (const fs::path& root : roots) {
    const fs::path r = fs::absolute(root, ec).lexically_normal();
    if (ec || r.empty()) continue;
    auto pi = p.begin();
    bool inside = true;
    for (auto ri = r.begin(); ri != r.end(); ++ri) {
      if (ri->empty()) continue;  // a trailing separator
      if (pi == p.end() || *pi != *ri) {
        inside = false;
        break;
      }
      ++pi;
    }
    if (inside) return true;
  }
  return false;
}

// Does not consult allowed_roots, which restricts the disk side. For a bare name the ancestor
// folders are collected nearest first, and different spellings that normalize to one key are
// probed once.
std::optional<ResolvedModule> resolve_in_vfs(std::string_view specifier, const fs::path& base_directory,
                                             const ResolveOptions& options) {
  if (specifier.empty()) return std::nullopt;
  if (is_relative(specifier) || is_absolute(specifier)) {
    const fs::path p = is_absolute(specifier) ? fs::path(specifier) : base_directory / fs::path(specifier);
    const std::string key = generic(p.lexically_normal());
    if (auto hit = probe_vfs_file(key, options)) return hit;
    return probe_vfs_directory(key, options);
  }
  std::vector<std::string> candidates;
  fs::path current = base_directory;
  while (!current.empty()) {
    const std::string key = vfs::normalize_path(generic(current));
    if (!key.empty() && std::find(candidates.begin(), candidates.end(), key) == candidates.end())
      candidates.push_back(key);
    const fs::path parent = current.parent_path();
    // The parent of "/" is "/" itself, so without this test an absolute base directory would loop
    // forever.
    if (parent == current) break;
    current = parent;
  }
  for (const std::string& dir : candidates) {
    const std::string candidate = dir + "/node_modules/" + std::string(specifier);
    if (auto hit = probe_vfs_file(candidate, options)) return hit;
    if (auto hit = probe_vfs_directory(candidate, options)) return hit;
  }
  return std::nullopt;
}

// For the bare name "x" and the base "/a/b", the probes go to "/a/b/node_modules/x",
// "/a/node_modules/x" and "/node_modules/x", then to node_modules below each search path.
// Appending the search paths last lets the copy nearest to the requiring file win. A relative or
// absolute name does not use them at all.
std::optional<ResolvedModule> resolve_module_file(std::string_view specifier, const fs::path& base_directory,
                                                  const std::vector<fs::path>& search_paths,
                                                  const ResolveOptions& options) {
  if (specifier.empty()) return std::nullopt;
  const DiskProbe probe{options};
  if (is_relative(specifier) || is_absolute(specifier)) {
    const fs::path p = is_absolute(specifier) ? fs::path(specifier) : base_directory / fs::path(specifier);
    return probe.file_or_directory(p);
  }
  std::vector<fs::path> candidates;
  for (fs::path current = base_directory; !current.empty();) {
    candidates.push_back(current);
    const fs::path parent = current.parent_path();
    if (parent == current) break;
    current = parent;
  }
  for (const fs::path& search : search_paths) {
    if (!search.empty()) candidates.push_back(search);
  }
  for (const fs::path& dir : candidates) {
    if (auto hit = probe.file_or_directory(dir / "node_modules" / fs::path(specifier))) return hit;
  }
  return std::nullopt;
}

}  // namespace NodeCompat
