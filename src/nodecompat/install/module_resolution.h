#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace NodeCompat {

// Decided from the lower-cased extension of the found file.
enum class ModuleKind : int { Script = 0, Json = 1, NativeAddon = 2 };

struct ResolvedModule {
  ModuleKind kind = ModuleKind::Script;
  std::string location;  // the VFS path, or the absolute disk path
  bool in_vfs = false;
};

struct ResolveOptions {
  // CommonJS require also tries the extensions after an exact miss of a name that has
  // one ("./user.model" finds "user.model.js"); ES imports keep the exact rule.
  bool extensions_after_exact_miss = false;
  // When set, the disk side looks only below these folders (a verified start); files
  // whose real path leaves them are not found.
  const std::vector<std::filesystem::path>* allowed_roots = nullptr;
};

// How many package.json "main" hops one directory probe may follow before the chain
// counts as not found (a "main" naming its own directory would loop forever).
constexpr int kMaxPackageMainDepth = 32;

ModuleKind module_kind_of(const std::filesystem::path& file);

// Looks the specifier up in the embedded file system from `base_directory`.
std::optional<ResolvedModule> resolve_in_vfs(std::string_view specifier, const std::filesystem::path& base_directory,
                                             const ResolveOptions& options = {});

// Looks the specifier up on disk: relative and absolute names as a file, then as a
// folder; bare names in node_modules folders from `base_directory` upwards, then below
// each search path.
std::optional<ResolvedModule> resolve_module_file(std::string_view specifier,
                                                  const std::filesystem::path& base_directory,
                                                  const std::vector<std::filesystem::path>& search_paths,
                                                  const ResolveOptions& options = {});

// True when `path` (made absolute and lexically normal) lies in or below one of `roots`.
bool path_within_roots(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

}  // namespace NodeCompat
