#pragma once

#include <filesystem>
#include <string>

struct PlimManifest;

inline constexpr uint64_t kShipReceiptByteCap = 1048576;  // 1 MiB

// Finds the one verified script tree under <executable folder>/resources/script (a
// folder named by 64 lower-case hexadecimal characters), hashes its receipt and fills
// the manifest's script artifact pointer. Without a manifest: false and no message.
bool resolve_ship_layout(const std::filesystem::path& executable_dir, PlimManifest* manifest, std::string* error);

// SHA-256 of a receipt file read under the 1 MiB cap, its folder being the root.
bool hash_ship_receipt(std::string* error, const std::filesystem::path& receipt_path, std::string* sha256);
