#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

// How a folder of script files becomes the verified tree that the host accepts beside
// its executable: resources/script/<fingerprint>/ holding the files, script.json and
// receipt.json, every file read-only. The digests and the fingerprint come from the
// host's own code, so the maker and the verifier cannot disagree.

struct ShipLayoutOptions {
  std::string entry = "main.js";
  std::string backend = "quickjs";
};

// The receipt role of a file of a script tree, judged by its path.
std::string default_artifact_role(const std::string& path, const std::string& entry);

// Writes root/receipt.json listing every file below `root` (the top receipt.json left
// out) with its digest, size and role: the role from `roles` when named there, else the
// default for `entry`. Stores the receipt file's digest in *receipt_sha256.
bool write_tree_receipt(const std::filesystem::path& root, const std::string& entry,
                        const std::map<std::string, std::string>& roles, uint64_t generation,
                        std::string* receipt_sha256, std::string* error);

// script.json for the bundle in `root`, fingerprint included; names root/<entry>.map
// as the source map when that file exists.
nlohmann::ordered_json make_script_json(const std::filesystem::path& root, const ShipLayoutOptions& options);

// Removes the write bits of every file below `root`.
void seal_tree(const std::filesystem::path& root);

// Replaces <executable_dir>/resources/script with one verified tree made from the files
// of `source`; *tree receives the tree's folder.
bool make_ship_layout(const std::filesystem::path& source, const std::filesystem::path& executable_dir,
                      const ShipLayoutOptions& options, std::filesystem::path* tree, std::string* error);
