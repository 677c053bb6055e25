/*
 * Decides whether the script tree named by the manifest may be handed on for startup, and
 * describes it in a StartupArtifact. load_startup_artifact guards verify_script_artifact against
 * exceptions; that function proves the tree against its receipt, picks the entry, checks
 * script.json when the receipt lists it, and last tests that the files are read-only. Control
 * stops at the first failed check. The order matters, since the later checks rely on the receipt
 * and digests proved by the tree check.
 */
#include "content/script_bundle.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <system_error>
#include <vector>

#include "common/bounded_json.h"
#include "common/plim_manifest.h"
#include "content/artifact_tree.h"
#include "content/error_text.h"
#include "content/guarded_read.h"
#include "content/sha256.h"
#include "platform/files/file_handle.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The pointer leads into the receipt's vector, so the receipt must outlive it and stay unchanged.
// The match is exact text; null means that no entry has that path.
const ArtifactEntry* find_entry(const ArtifactReceipt& receipt, const std::string& path) {
  for (const ArtifactEntry& entry : receipt.artifacts)
    if (entry.path == path) return &entry;
  return nullptr;
}

// script.json names the configured script backend; every code but 1 counts as "quickjs".
const char* configured_backend_name(const PlimManifest& manifest) {
  return manifest.script_backend == 1 ? "nodejs" : "quickjs";
}

bool check_script_json(const PlimManifest& manifest, const ArtifactReceipt& receipt, const ArtifactEntry& entry,
                       const ordered_json& script, std::string* error) {
  // This has to come first: the checks below index the const object by key, which is defined only
  // for keys that are present.
  if (!check_json_object_keys(script, {"schema", "kind", "fingerprint", "backend", "entry", "entry_sha256"},
                              {"source_map", "source_map_sha256"}, "script.json", error))
    return false;
  const auto is_string = [&script](const char* key) { return script[key].is_string(); };
  // A parsed 1 is held as unsigned, so 1.0 and -1 are refused by type before the value is read.
  // "kind" needs no type test, as a value that is not a string simply compares unequal to the
  // text.
  if (!script["schema"].is_number_unsigned() || script["schema"].get<uint64_t>() != 1 ||
      script["kind"] != "plim-script" || !is_string("fingerprint") || !is_string("backend") || !is_string("entry") ||
      !is_string("entry_sha256"))
    return fail_with(error, "script.json schema/kind/fields are invalid");
  // Every field's type is known before the fingerprint writes the document out: its
  // indented text grows with the depth of any nested value, so a nested value must be
  // refused before it is written.
  const bool has_map = script.contains("source_map");
  if (has_map != script.contains("source_map_sha256"))
    return fail_with(error, "script.json source map fields must appear together");
  if (has_map && (!is_string("source_map") || !is_string("source_map_sha256")))
    return fail_with(error, "script.json source map fields are invalid");

  // Each mismatch names the field that differs, so that a tree made for another entry or
  // backend, or edited after it was made, says what to make again.
  const auto mismatch = [error](const std::string& what) {
    return fail_with(error, "script.json fingerprint/backend/entry mismatch: " + what);
  };
  const auto& pointer = manifest.script_artifact;
  const std::string fingerprint = script["fingerprint"].get<std::string>();
  const std::string backend = script["backend"].get<std::string>();
  const std::string script_entry = script["entry"].get<std::string>();
  if (!is_lower_sha256_hex(fingerprint) || fingerprint != compute_script_fingerprint(script))
    return mismatch("fingerprint does not match the file's content");
  // An empty fingerprint in the pointer skips this test; the one in the file must still match its
  // own content.
  if (!pointer.script_fingerprint.empty() && pointer.script_fingerprint != fingerprint)
    return mismatch("fingerprint differs from the tree's folder name " + pointer.script_fingerprint);
  if (backend != configured_backend_name(manifest))
    return mismatch("backend is '" + backend + "', the runtime configuration names '" +
                    configured_backend_name(manifest) + "'");
  if (script_entry != pointer.script_artifact_entry)
    return mismatch("entry is '" + script_entry + "', the runtime configuration names '" +
                    pointer.script_artifact_entry + "'");
  // The tree check has already matched entry.sha256 with the file on disk, so equality here ties
  // script.json to that content without another read.
  if (script["entry_sha256"] != entry.sha256) return mismatch("entry_sha256 is not the digest of " + entry.path);

  if (has_map) {
    const ArtifactEntry* map = find_entry(receipt, script["source_map"].get<std::string>());
    // An equal digest alone is not enough: the map must also be listed under its own role, so
    // script.json cannot name the entry itself as its map.
    if (!map || map->role != "sourcemap" || map->sha256 != script["source_map_sha256"].get<std::string>())
      return fail_with(error, "script source map does not match receipt");
  }
  return true;
}

}  // namespace

bool load_startup_artifact(const PlimManifest& manifest, StartupArtifact* out, std::string* error) {
  if (!out) return fail_with(error, "startup artifact output is null");
  try {
    // Filled locally and moved at the end, because the fields are copied one by one and a copy may
    // throw; the caller's object then stays as it was.
    StartupArtifact artifact;
    if (!verify_script_artifact(manifest, &artifact, error)) return false;
    *out = std::move(artifact);
    return true;
  } catch (const std::exception& e) {
    return fail_with(error, std::string("verified startup artifact failure: ") + e.what());
  } catch (...) {
    return fail_with(error, "verified startup artifact failure: unknown exception");
  }
}

bool verify_script_artifact(const PlimManifest& manifest, StartupArtifact* out, std::string* error) {
  const auto& pointer = manifest.script_artifact;
  if (!pointer.has_script_artifact) return fail_with(error, "script artifact pointer is missing");
  ArtifactReceipt receipt;
  if (!verify_artifact_tree(pointer.script_artifact_root, pointer.script_receipt_path, pointer.script_receipt_sha256,
                            GenerationPin{pointer.script_artifact_generation, true}, &receipt, error))
    return false;

  const ArtifactEntry* entry = find_entry(receipt, pointer.script_artifact_entry);
  if (!entry || entry->role != "entry") return fail_with(error, "script entry is not the receipt entry artifact");
  if (!pointer.script_entry_sha256.empty() && pointer.script_entry_sha256 != entry->sha256)
    return fail_with(error, "script pointer entry SHA does not match receipt");

  std::string fingerprint;
  // script.json is optional only while the pointer names no fingerprint. If listed, it is checked;
  // if unlisted although a fingerprint is named, the artifact fails; if unlisted with none named,
  // the resulting fingerprint stays empty.
  if (const ArtifactEntry* script_entry = find_entry(receipt, "script.json")) {
    if (script_entry->role != "manifest") return fail_with(error, "script.json receipt role must be manifest");
    ordered_json script;
    if (!read_manifest_artifact_json(pointer.script_artifact_root, receipt, "script.json", &script, error) ||
        !check_script_json(manifest, receipt, *entry, script, error))
      return false;
    fingerprint = script["fingerprint"].get<std::string>();
  } else if (!pointer.script_fingerprint.empty()) {
    return fail_with(error, "fingerprinted script artifact is missing script.json");
  }

  if (!check_artifact_seal(pointer.script_artifact_root, error)) return false;

  if (out) {
    out->root = pointer.script_artifact_root;
    out->entry_path = (pointer.script_artifact_root / fs::path(pointer.script_artifact_entry)).lexically_normal();
    out->entry = pointer.script_artifact_entry;
    out->entry_sha256 = entry->sha256;
    out->fingerprint = fingerprint;
    out->generation = pointer.script_artifact_generation;
  }
  return true;
}

bool read_manifest_artifact_json(const fs::path& root, const ArtifactReceipt& receipt, const std::string& path,
                                 ordered_json* out, std::string* error) {
  const ArtifactEntry* entry = find_entry(receipt, path);
  if (!entry || entry->role != "manifest") return fail_with(error, "receipt is missing manifest artifact " + path);
  std::vector<uint8_t> bytes;
  // The file is read and hashed again even after the tree check, so the JSON parsed is exactly
  // what the receipt's digest covers. A file of 1048576 bytes still passes the cap, one byte more
  // is refused.
  if (!read_verified_artifact(root, *entry, kScriptJsonByteCap, &bytes, error)) return false;
  ordered_json value;
  try {
    value = parse_bounded_json<ordered_json>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const ordered_json::exception& e) {
    return fail_with(error, path + " is not valid UTF-8 JSON: " + e.what());
  }
  if (!value.is_object()) return fail_with(error, path + " root must be object");
  if (out) *out = std::move(value);
  return true;
}

std::string compute_script_fingerprint(const ordered_json& script_json) {
  // Works on a copy, so the caller's object keeps its fingerprint. An object
  // {"a":1,"fingerprint":"x"} is hashed as 13 bytes: a brace, the indented line for "a", the
  // closing brace and three line feeds in all. Member order changes this text and so the digest,
  // which is why script.json is parsed as ordered_json.
  ordered_json without = script_json;
  if (without.is_object()) without.erase("fingerprint");
  const std::string text = without.dump(2) + "\n";
  return sha256_hex(text.data(), text.size());
}

// Unlike enumerate_ui_generation, this walk does not skip receipt.json, so the receipt must be
// read-only as well. One writable file is enough to fail; an empty folder passes.
bool check_artifact_seal(const fs::path& root, std::string* error) {
  std::error_code ec;
  fs::recursive_directory_iterator walk(root, ec);
  if (ec) return fail_with(error, "cannot inspect artifact seal: " + ec.message());
  for (; walk != fs::recursive_directory_iterator();) {
    const fs::path path = walk->path();
    platform::FileInfo info;
    int code = 0;
    if (!platform::link_status(path, &info, &code)) return fail_with(error, "cannot inspect artifact seal: " + path.string());
    if (info.kind != platform::FileKind::directory && !info.read_only)
      return fail_with(error, "verified artifact is not read-only: " + path.string());
    walk.increment(ec);
    if (ec) return fail_with(error, "cannot inspect artifact seal: " + ec.message());
  }
  return true;
}
