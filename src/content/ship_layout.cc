/*
 * Fills the manifest's script artifact fields from what lies on disk beside the executable.
 * resolve_ship_layout scans resources/script for its single candidate folder, takes that folder's
 * name as the fingerprint, then has hash_ship_receipt read and hash the receipt.json inside it.
 * The manifest is written only after the scan and the name check have passed.
 */
#include "content/ship_layout.h"

#include <system_error>
#include <vector>

#include "common/plim_manifest.h"
#include "content/error_text.h"
#include "content/guarded_read.h"
#include "content/sha256.h"
#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"

namespace fs = std::filesystem;

bool hash_ship_receipt(std::string* error, const fs::path& receipt_path, std::string* sha256) {
  std::vector<uint8_t> bytes;
  if (!read_bounded_metadata(receipt_path.parent_path(), receipt_path, kShipReceiptByteCap, &bytes, error))
    return false;
  // With a null sha256 the call just tests that the receipt can be read.
  if (sha256) *sha256 = sha256_hex(bytes.data(), bytes.size());
  return true;
}

bool resolve_ship_layout(const fs::path& executable_dir, PlimManifest* manifest, std::string* error) {
  if (!manifest) return false;
  const fs::path script_root = (executable_dir / "resources" / "script").lexically_normal();
  std::error_code ec;
  if (!fs::is_directory(fs::status(script_root, ec)) || ec)
    return fail_with(error, "ship layout missing verified script tree: " + script_root.string());

  std::vector<fs::path> trees;
  fs::directory_iterator scan(script_root, ec);
  // On an error increment(ec) also leaves an end iterator, so only ec, tested after the loop,
  // tells a failed scan from a finished one.
  for (; !ec && scan != fs::directory_iterator(); scan.increment(ec)) {
    const std::string name = scan->path().filename().string();
    const bool is_directory = fs::is_directory(fs::status(scan->path(), ec));
    if (ec) break;
    // Files and dot folders do not count: a tree next to ".cache" and "notes.txt" is still the
    // only one.
    if (is_directory && !name.empty() && name.front() != '.') trees.push_back(scan->path());
  }
  if (ec) return fail_with(error, "ship layout script tree scan failed: " + ec.message());
  if (trees.size() != 1)
    return fail_with(error, "ship layout expects exactly one verified script tree under " + script_root.string() +
                                ", found " + std::to_string(trees.size()));

  const fs::path tree = trees.front();
  const std::string fingerprint = tree.filename().string();
  if (!is_lower_sha256_hex(fingerprint))
    return fail_with(error, "ship script tree directory must be a lowercase SHA-256 fingerprint");

  // These three fields are set before the receipt is read and stay set if that read fails;
  // has_script_artifact is set only after the hash succeeded.
  auto& pointer = manifest->script_artifact;
  pointer.script_fingerprint = fingerprint;
  pointer.script_artifact_root = tree;
  pointer.script_receipt_path = tree / "receipt.json";
  std::string receipt_sha256;
  std::string read_error;
  if (!hash_ship_receipt(&read_error, pointer.script_receipt_path, &receipt_sha256))
    return fail_with(error, "ship layout cannot read script receipt: " + pointer.script_receipt_path.string() + " (" +
                                read_error + ")");

  pointer.script_receipt_sha256 = receipt_sha256;
  pointer.script_artifact_generation = 1;
  pointer.script_artifact_entry = manifest->script_entry;
  pointer.has_script_artifact = true;
  manifest->artifact_contract = 2;
  manifest->artifact_layout = "ship";
  engine_log()->info("[PlimManifest] ship script artifact: {}", log_text(tree.string()));
  return true;
}
