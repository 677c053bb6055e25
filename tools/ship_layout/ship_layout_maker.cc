/*
 * Assembles a script tree in a staging folder and renames it to its fingerprint once it is
 * complete. The steps share their state through the files on disk: script.json is derived from the
 * copied files, and the receipt then measures whatever the folder holds, script.json included.
 * That fixes the order: copy, script.json, receipt, removal of write bits, rename. Steps that can
 * be refused return false and put the reason in the caller's error string.
 */
#include "ship_layout_maker.h"

#include <fstream>
#include <set>
#include <system_error>

#include "content/artifact_tree.h"
#include "content/guarded_read.h"
#include "content/script_bundle.h"
#include "content/sha256.h"
#include "content/ship_layout.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Returns false in every case, so a caller can report and leave in one return statement; a null
// `error` drops the message.
bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

// The length test comes first because the subtraction would wrap around for a text shorter than
// the tail.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // A failed open or write leaves the stream in a failed state, so this one test covers both;
  // flushing first brings out errors of bytes still buffered.
  return static_cast<bool>(out.flush());
}

bool measure(const fs::path& root, const std::string& relative, ArtifactMeasurement* measured, std::string* error) {
  return measure_artifact(root, (root / relative).lexically_normal(), false, 0, measured, error);
}

}  // namespace

// The entry is tested first, as main.js would otherwise match ".js" and become a "bundle".
// main.js.map ends in ".map" and becomes "sourcemap".
std::string default_artifact_role(const std::string& path, const std::string& entry) {
  if (path == entry) return "entry";
  if (path == "script.json") return "manifest";
  if (ends_with(path, ".map")) return "sourcemap";
  if (ends_with(path, ".js") || ends_with(path, ".mjs") || ends_with(path, ".cjs")) return "bundle";
  return "asset";
}

bool write_tree_receipt(const fs::path& root, const std::string& entry, const std::map<std::string, std::string>& roles,
                        uint64_t generation, std::string* receipt_sha256, std::string* error) {
  // The set yields paths in sorted order, so the receipt's order does not depend on how the file
  // system lists them.
  std::set<std::string> files;
  if (!enumerate_ui_generation(root, &files, error)) return false;
  ordered_json artifacts = ordered_json::array();
  ordered_json hashes = ordered_json::object();
  for (const std::string& path : files) {
    ArtifactMeasurement measured;
    if (!measure(root, path, &measured, error)) return false;
    const auto named = roles.find(path);
    artifacts.push_back({{"path", path},
                         {"sha256", measured.sha256},
                         {"role", named != roles.end() ? named->second : default_artifact_role(path, entry)},
                         {"size", measured.size}});
    hashes[path] = measured.sha256;
  }
  const ordered_json receipt = {{"schema", 1},
                                {"transaction_id", "ship-layout"},
                                {"generation", generation},
                                {"changed_domains", {"script", "script-entry"}},
                                {"artifacts", artifacts},
                                {"hashes", hashes},
                                {"diagnostics", ordered_json::array()}};
  // Compact: a ship layout's receipt must stay within 1 MiB.
  const std::string text = receipt.dump();
  if (!write_text(root / "receipt.json", text)) return fail(error, "cannot write " + (root / "receipt.json").string());
  // Hashes the text in memory, which matches the file because write_text writes in binary mode
  // without translating line ends.
  if (receipt_sha256) *receipt_sha256 = sha256_hex(text.data(), text.size());
  return true;
}

ordered_json make_script_json(const fs::path& root, const ShipLayoutOptions& options) {
  ordered_json script = {{"schema", 1},
                         {"kind", "plim-script"},
                         {"fingerprint", ""},
                         {"backend", options.backend},
                         {"entry", options.entry},
                         {"entry_sha256", sha256_file_hex(root / options.entry)}};
  const std::string map = options.entry + ".map";
  if (fs::is_regular_file(root / map)) {
    script["source_map"] = map;
    script["source_map_sha256"] = sha256_file_hex(root / map);
  }
  // Computed last, when the source map members are already in place; assigning to the existing
  // empty member keeps its position in the ordered JSON.
  script["fingerprint"] = compute_script_fingerprint(script);
  return script;
}

// Folders keep their write bits, since only regular files are changed.
void seal_tree(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator walk(root, ec), end; !ec && walk != end; walk.increment(ec))
    if (walk->is_regular_file(ec))
      fs::permissions(walk->path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove, ec);
}

// The source is checked before anything is deleted, so a wrong folder or entry name leaves the
// previous tree in place. Later failures come after that tree's removal.
bool make_ship_layout(const fs::path& source, const fs::path& executable_dir, const ShipLayoutOptions& options,
                      fs::path* tree, std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return fail(error, "not a folder: " + source.string());
  if (!fs::is_regular_file(source / options.entry, ec)) return fail(error, "no entry script " + options.entry);
  for (const char* generated : {"script.json", "receipt.json"})
    if (fs::exists(source / generated, ec)) return fail(error, std::string(generated) + " is made here, not copied");

  const fs::path script_root = executable_dir / "resources" / "script";
  fs::remove_all(script_root, ec);
  const fs::path staging = script_root / ".staging";
  fs::create_directories(staging, ec);
  if (ec) return fail(error, "cannot create " + staging.string() + ": " + ec.message());
  fs::copy(source, staging, fs::copy_options::recursive, ec);
  if (ec) return fail(error, "cannot copy " + source.string() + ": " + ec.message());

  const ordered_json script = make_script_json(staging, options);
  if (!write_text(staging / "script.json", script.dump(2) + "\n"))
    return fail(error, "cannot write " + (staging / "script.json").string());
  std::string receipt_sha256;
  if (!write_tree_receipt(staging, options.entry, {}, 1, &receipt_sha256, error)) return false;
  // If the size cannot be read, file_size returns the largest uintmax_t value, so that case is
  // refused here too.
  if (const auto size = fs::file_size(staging / "receipt.json", ec); size > kShipReceiptByteCap)
    return fail(error, "receipt.json of " + std::to_string(size) + " bytes exceeds the ship layout's " +
                           std::to_string(kShipReceiptByteCap) + " bytes");
  seal_tree(staging);

  const fs::path final_tree = script_root / script["fingerprint"].get<std::string>();
  // Staging lies in the same parent folder as the final tree, so this is a plain rename, and the
  // fingerprint's name appears only on a finished tree.
  fs::rename(staging, final_tree, ec);
  if (ec) return fail(error, "cannot name the tree " + final_tree.string() + ": " + ec.message());
  if (tree) *tree = final_tree;
  return true;
}
