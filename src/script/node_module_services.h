#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "script/engine/qjs_fwd.h"

// What the host's module loader needs from the Node layer's installer and builtin
// registry, which sits in a target of its own. That layer fills the table once at
// start-up, before the main context is made; an empty field stands for "not available":
// no builtin names, no facades, no packages, compiled modules refused.
struct NodeModuleServices {
  std::function<bool(std::string_view name)> is_builtin_specifier;
  // ES source over a builtin module (default export plus one named export per property).
  std::function<std::optional<std::string>(const std::shared_ptr<qjs::Context>&, const std::string& name, int argc,
                                           char** argv)>
      builtin_es_facade;
  // ES source over the value of the context's `require(name)`.
  std::function<std::optional<std::string>(const std::shared_ptr<qjs::Context>&, const std::string& name)>
      commonjs_es_facade;
  // The file the CommonJS loader would load for `name`.
  std::function<std::optional<std::filesystem::path>(const std::string& name, const std::filesystem::path& base,
                                                     const std::vector<std::filesystem::path>& extra_dirs)>
      resolve_module_file;
  // Checks a "SORNQBC" artifact and gives its payload; throws std::runtime_error
  // "SORNQBC validation failed: <reason>".
  std::function<std::vector<uint8_t>(const uint8_t* data, size_t size, const std::string& expected_abi,
                                     const std::string& module_path, const std::string& engine_version)>
      validate_bytecode_artifact;
  // The ABI text this build's artifact compiler writes.
  std::function<std::string()> abi_text;
  // The CommonJS loader's module root of a context.
  std::function<void(const std::shared_ptr<qjs::Context>&, const std::filesystem::path&)> set_module_root;
  // The only folders `require` may load from in a verified run (empty: unrestricted).
  std::function<void(const std::shared_ptr<qjs::Context>&, const std::vector<std::filesystem::path>&)>
      set_allowed_roots;
};

void set_node_module_services(NodeModuleServices services);
NodeModuleServices node_module_services();

// Module specifier rules of the loader.
namespace script_specifier {
// "./x" or "../x"; "." and ".." alone are not relative.
bool is_relative(std::string_view s);
// Begins with "/" or "\\", or with a letter and ":".
bool is_absolute(std::string_view s);
bool is_file_url(std::string_view s);
// Without a leading "node:" (only when at least five characters long).
std::string strip_node_prefix(std::string_view s);
// The path of a "file://" specifier (POSIX form: "file:///a/b.js" gives /a/b.js).
std::optional<std::filesystem::path> file_url_to_path(std::string_view s);
// "\\" made "/", then "vfs://" or "vfs:" and every leading "/" removed.
std::string normalize_vfs(std::string_view s);
// normalize_vfs, ".js" appended unless it ends in ".js" or ".mjs", then ".qbc".
std::string bytecode_artifact_path(std::string_view s);
}  // namespace script_specifier
