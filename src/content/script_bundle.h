#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

#include "content/artifact_receipt.h"

struct PlimManifest;

inline constexpr uint64_t kScriptJsonByteCap = 1048576;  // 1 MiB

// The verified script tree as handed to the script host. A generation of 0 means no
// verified artifact.
struct StartupArtifact {
  std::filesystem::path root;
  std::filesystem::path entry_path;
  std::string entry;
  std::string entry_sha256;
  std::string fingerprint;  // empty when the tree has no script.json
  uint64_t generation = 0;
};

// Verifies the manifest's script artifact and, only on success, fills `out`.
bool load_startup_artifact(const PlimManifest& manifest, StartupArtifact* out, std::string* error);

// The checks behind load_startup_artifact: the tree against its receipt, the entry,
// script.json and its fingerprint, and the read-only seal.
bool verify_script_artifact(const PlimManifest& manifest, StartupArtifact* out, std::string* error);

// Reads a file that the receipt lists with the role "manifest" as a JSON object whose
// members keep the order of the file.
bool read_manifest_artifact_json(const std::filesystem::path& root, const ArtifactReceipt& receipt,
                                 const std::string& path, nlohmann::ordered_json* out, std::string* error);

// SHA-256 of the object without its "fingerprint" member, written in the pretty form
// with two spaces of indentation and followed by one line feed. It also names the
// tree's folder.
std::string compute_script_fingerprint(const nlohmann::ordered_json& script_json);

// Every file below `root` has no write bit for anyone; folders may be writable.
bool check_artifact_seal(const std::filesystem::path& root, std::string* error);
