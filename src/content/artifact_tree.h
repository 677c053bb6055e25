#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "content/artifact_receipt.h"

struct PlimManifest;

inline constexpr uint64_t kTreeReceiptByteCap = 8388608;  // 8 MiB
inline constexpr size_t kMaxTreeFiles = 65536;            // besides the top receipt.json

// Proves that the tree under `root` is exactly what its receipt lists: the receipt is
// root/receipt.json with the pointer's digest and generation, every listed file has the
// listed digest and size, and the tree holds no file more and none less. On success the
// parsed receipt moves into `out` when given; on failure `out` is left untouched.
bool verify_artifact_tree(const std::filesystem::path& root, const std::filesystem::path& receipt_path,
                          const std::string& pointer_sha256, const GenerationPin& pin, ArtifactReceipt* out,
                          std::string* error);

// Every regular file below `root` as a '/'-separated relative path, the top receipt.json
// left out. Refuses links and anything that is neither a folder nor a regular file.
bool enumerate_ui_generation(const std::filesystem::path& root, std::set<std::string>* found, std::string* error);

// Verifies the manifest's local UI generation, when one is named, and marks it verified
// when its receipt declares a top-level index.html.
bool verify_ui_generation(PlimManifest* manifest, std::string* error);
