#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Precompiled script modules: an engine bytecode image behind a "SORNQBC" header that
// names the engine build and the module it was compiled from.
namespace NodeCompat {

struct BytecodeArtifact {
  std::string abi;
  std::string module_name;
  std::vector<uint8_t> payload;
};

// The same fields over the checked bytes, which must outlive it.
struct BytecodeArtifactView {
  std::string_view abi;
  std::string_view module_name;
  const uint8_t* payload = nullptr;
  size_t payload_size = 0;
};

// The one ABI text of this build, written by the module compiler and expected by the
// host: "engine=quickjs-ng;runtime=<engine version>;target=x86_64-linux;".
std::string bytecode_abi_text();

// Checks an artifact against the expected ABI text, the requested module and the
// running engine's version; throws std::runtime_error "SORNQBC validation failed: "
// followed by the reason. Never reads beyond `size`.
BytecodeArtifact validate_bytecode_artifact(const uint8_t* data, size_t size, std::string_view expected_abi,
                                            std::string_view requested_module, std::string_view runtime_version);

// The same check without copying: for artifacts read in place, such as the embedded ones.
BytecodeArtifactView check_bytecode_artifact(const uint8_t* data, size_t size, std::string_view expected_abi,
                                             std::string_view requested_module, std::string_view runtime_version);

// The artifact bytes for a payload (the writer's side of the format above).
std::vector<uint8_t> encode_bytecode_artifact(std::string_view abi, std::string_view module_name,
                                              const std::vector<uint8_t>& payload);

// "\" to "/", a leading "vfs://" or "vfs:" and leading "/" removed; nothing else.
std::string normalize_vfs_specifier(std::string_view specifier);
// The VFS path of a module's artifact: its key, ".js" appended unless it ends with ".js"
// or ".mjs", then ".qbc".
std::string bytecode_artifact_path(std::string_view specifier);

}  // namespace NodeCompat
