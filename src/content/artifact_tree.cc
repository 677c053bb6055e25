/*
 * Checks a folder tree on disk against the receipt stored in it and stops at the first difference.
 * verify_artifact_tree wraps verify_tree_checked, which proves the receipt by the pointer's
 * digest, measures the listed files, and then compares the listed names with those that
 * enumerate_ui_generation finds by walking the disk. verify_ui_generation runs this for the
 * manifest's UI tree and records the result in the manifest. Apart from that flag, no state
 * outlives a call.
 */
#include "content/artifact_tree.h"

#include <exception>
#include <system_error>

#include "common/plim_manifest.h"
#include "content/error_text.h"
#include "content/guarded_read.h"

namespace fs = std::filesystem;

namespace {

bool verify_tree_checked(const fs::path& root, const fs::path& receipt_path, const std::string& pointer_sha256,
                         const GenerationPin& pin, ArtifactReceipt* out, std::string* error) {
  const fs::path normal_root = root.lexically_normal();
  const fs::path normal_receipt = receipt_path.lexically_normal();
  const fs::path expected_receipt = (normal_root / "receipt.json").lexically_normal();
  if (!normal_root.is_absolute() || !normal_receipt.is_absolute() || normal_receipt != expected_receipt)
    return fail_with(error, "artifact receipt must equal <root>/receipt.json");
  if (!is_lower_sha256_hex(pointer_sha256))
    return fail_with(error, "artifact receipt pointer is not lowercase SHA-256");

  ArtifactMeasurement measured_receipt;
  if (!measure_artifact(normal_root, normal_receipt, true, kTreeReceiptByteCap, &measured_receipt, error))
    return false;
  // The digest is compared before parsing, so that only bytes the pointer vouches for reach
  // parse_ui_receipt. Those are the bytes kept by the measurement; the file is not read a second
  // time.
  if (measured_receipt.sha256 != pointer_sha256)
    return fail_with(error, "artifact receipt content SHA-256 does not match pointer");
  ArtifactReceipt receipt;
  if (!parse_ui_receipt(measured_receipt.bytes, pin, &receipt, error)) return false;

  std::set<std::string> expected;
  for (const ArtifactEntry& entry : receipt.artifacts) {
    // An absolute entry path would replace the root in this join; the containment check inside
    // measure_artifact refuses the result, as it does one that climbs out with "..".
    const fs::path file = (normal_root / fs::path(entry.path)).lexically_normal();
    ArtifactMeasurement measured;
    if (!measure_artifact(normal_root, file, false, 0, &measured, error)) return false;
    if (measured.sha256 != entry.sha256) return fail_with(error, "artifact SHA-256 mismatch: " + entry.path);
    if (entry.has_size && measured.size != entry.size) return fail_with(error, "artifact size mismatch: " + entry.path);
    expected.insert(entry.path);
  }

  std::set<std::string> found;
  if (!enumerate_ui_generation(normal_root, &found, error)) return false;
  // The loop above proves the listed files; this comparison is what notices unlisted ones. With
  // index.html listed and notes.txt also on disk, the message ends in "; extra=notes.txt".
  if (found != expected) {
    std::string message = "artifact tree file set differs from receipt";
    for (const auto& path : expected)
      if (!found.count(path)) message += "; missing=" + path;
    for (const auto& path : found)
      if (!expected.count(path)) message += "; extra=" + path;
    return fail_with(error, message);
  }
  if (out) *out = std::move(receipt);
  return true;
}

}  // namespace

bool verify_artifact_tree(const fs::path& root, const fs::path& receipt_path, const std::string& pointer_sha256,
                          const GenerationPin& pin, ArtifactReceipt* out, std::string* error) {
  try {
    return verify_tree_checked(root, receipt_path, pointer_sha256, pin, out, error);
  } catch (const std::exception& e) {
    return fail_with(error, std::string("artifact tree verification failed: ") + e.what());
  } catch (...) {
    return fail_with(error, "artifact tree verification failed with an unknown error");
  }
}

bool enumerate_ui_generation(const fs::path& root, std::set<std::string>* found, std::string* error) {
  found->clear();
  std::error_code ec;
  if (!fs::is_directory(fs::status(root, ec)) || ec)
    return fail_with(error, "UI generation root is not a directory: " + root.string());
  fs::recursive_directory_iterator walk(root, ec);
  if (ec) return fail_with(error, "cannot enumerate UI generation root: " + ec.message());
  for (; walk != fs::recursive_directory_iterator();) {
    const fs::path path = walk->path();
    bool link = false;
    // The link test comes first because fs::status follows links: a link to a regular file would
    // otherwise be taken for that file.
    if (!is_reparse_point(path, &link, error)) return false;
    if (link) return fail_with(error, "UI generation contains a reparse point: " + path.string());
    const fs::file_status status = fs::status(path, ec);
    if (ec) return fail_with(error, "cannot inspect UI generation entry: " + ec.message());
    if (fs::is_regular_file(status)) {
      // A backslash is an ordinary name character here: it stays, so a file named "a\\b"
      // cannot pass for the listed "a/b".
      const std::string relative = relative_path_within(path, root).generic_string();
      // Only the top receipt is left out: sub/receipt.json is recorded and so has to be listed.
      if (relative != "receipt.json") found->insert(relative);
      if (found->size() > kMaxTreeFiles) return fail_with(error, "UI generation contains too many files");
    } else if (!fs::is_directory(status)) {
      return fail_with(error, "UI generation contains a non-regular file: " + path.string());
    }
    walk.increment(ec);
    // A failed increment leaves the end iterator, which would stop the loop as if the whole tree
    // had been seen, so the error is checked before the loop condition.
    if (ec) return fail_with(error, "cannot enumerate UI generation: " + ec.message());
  }
  return true;
}

bool verify_ui_generation(PlimManifest* manifest, std::string* error) {
  if (!manifest) return fail_with(error, "manifest is null");
  auto& dev = manifest->dev_instance;
  dev.ui_generation_verified = false;
  // Naming no root is a success with the flag still false, so a true result alone does not mean
  // that a tree was verified.
  if (dev.ui_generation_root.empty()) return true;
  ArtifactReceipt receipt;
  if (!verify_artifact_tree(dev.ui_generation_root, dev.ui_receipt_path, dev.ui_receipt_sha256,
                            GenerationPin{dev.ui_generation, true}, &receipt, error))
    return false;
  for (const ArtifactEntry& entry : receipt.artifacts) {
    if (entry.path == "index.html") {
      dev.ui_generation_verified = true;
      return true;
    }
  }
  return fail_with(error, "UI receipt must declare index.html");
}
