#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct ArtifactEntry;

// One file as read and hashed by measure_artifact.
struct ArtifactMeasurement {
  std::string sha256;
  uint64_t size = 0;
  std::vector<uint8_t> bytes;  // only when the caller asked to keep them
};

// Exactly 64 characters of 0-9 and a-f.
bool is_lower_sha256_hex(const std::string& text);

// A receipt path: relative, '/'-separated, no empty, "." or ".." segment, no '\\', ':' or NUL.
bool is_safe_artifact_path(const std::string& text);

// The value is an object holding every required key and no key outside both lists.
bool check_json_object_keys(const nlohmann::ordered_json& value, const std::vector<std::string>& required,
                            const std::vector<std::string>& optional, const std::string& label,
                            std::string* error);

// The lexical relative path of `path` against `base`, without touching the disk.
std::filesystem::path relative_path_within(const std::filesystem::path& path, const std::filesystem::path& base);

// Whether `path` itself is a symbolic link. False (with the reason) when it cannot be inspected.
bool is_reparse_point(const std::filesystem::path& path, bool* is_link, std::string* error);

// `path` lies lexically below `root`, and neither the root nor any element on the way
// down to the file is a symbolic link.
bool check_artifact_containment(const std::filesystem::path& root, const std::filesystem::path& path,
                                std::string* error);

// Reads and hashes one regular file below `root` in 64 KiB pieces, refusing links and
// anything but a regular file, and proves afterwards that the file was neither changed
// while it was read nor swapped for another one under the same name. With keep_bytes
// the content is kept, at most `byte_cap` bytes.
bool measure_artifact(const std::filesystem::path& root, const std::filesystem::path& path, bool keep_bytes,
                      uint64_t byte_cap, ArtifactMeasurement* out, std::string* error);

// The content of a small file below `root` (at most byte_cap bytes, byte_cap > 0).
bool read_bounded_metadata(const std::filesystem::path& root, const std::filesystem::path& path,
                           uint64_t byte_cap, std::vector<uint8_t>* out, std::string* error);

// The content of a receipt entry, checked once more against the entry's digest and size.
bool read_verified_artifact(const std::filesystem::path& root, const ArtifactEntry& entry, uint64_t byte_cap,
                            std::vector<uint8_t>* out, std::string* error);

// Test seam: called by measure_artifact at fixed points, so that a test can change the
// file there. `sized`: after the size check; `read`: after the last piece; `checked`:
// after the identity check, before the second open by name.
enum class MeasureStage { sized, read, checked };
using MeasureProbe = void (*)(MeasureStage stage, const std::filesystem::path& path);
void set_measure_probe(MeasureProbe probe);
