/*
 * Reads files below a root folder so that the bytes returned are the bytes hashed, and holds the
 * path, digest and JSON key checks used around such reads. measure_artifact does the work: it
 * checks containment by name, opens the file, hashes it piece by piece, then compares the file's
 * identity on the open handle and again through a second open. read_bounded_metadata and
 * read_verified_artifact call it with a byte cap and turn exceptions into an error text; the
 * latter also compares the result with a receipt entry. The one shared state is the probe pointer.
 */
#include "content/guarded_read.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>

#include "content/artifact_receipt.h"
#include "content/error_text.h"
#include "content/sha256.h"
#include "platform/files/file_handle.h"

namespace {

constexpr size_t kPieceBytes = 65536;

// Null means no probe. It is read without a lock, so it must be set while no measurement is
// running.
MeasureProbe g_measure_probe = nullptr;

void probe(MeasureStage stage, const std::filesystem::path& path) {
  if (g_measure_probe) g_measure_probe(stage, path);
}

std::string with_code(const std::string& text, const std::filesystem::path& path, int code) {
  return text + path.string() + " (win32=" + std::to_string(code) + ")";
}

}  // namespace

void set_measure_probe(MeasureProbe probe) { g_measure_probe = probe; }

bool is_lower_sha256_hex(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_safe_artifact_path(const std::string& text) {
  if (text.empty() || text.front() == '/') return false;
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the string would
  // end before it.
  if (text.find_first_of(std::string("\\:\0", 3)) != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('/', start);
    const std::string segment = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The empty segment covers doubled and trailing slashes: "a//b" gives "a" and then "", and
    // "a/b/" gives "" last, as substr at the very end of the text is empty.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Missing keys are reported before unknown ones. After success a caller may index the const object
// by any required key, which nlohmann::json leaves undefined for an absent one.
bool check_json_object_keys(const nlohmann::ordered_json& value, const std::vector<std::string>& required,
                            const std::vector<std::string>& optional, const std::string& label,
                            std::string* error) {
  if (!value.is_object()) return fail_with(error, label + " must be object");
  for (const auto& key : required)
    if (!value.contains(key)) return fail_with(error, label + " is missing '" + key + "'");
  for (const auto& member : value.items()) {
    const std::string& key = member.key();
    const auto known = [&key](const std::vector<std::string>& list) {
      return std::find(list.begin(), list.end(), key) != list.end();
    };
    if (!known(required) && !known(optional)) return fail_with(error, label + " contains unknown key '" + key + "'");
  }
  return true;
}

// Equal paths give ".", "/a/b" against "/a" gives "b", and "/x" against "/a" gives "../x". An
// empty result means that no relative form exists, as for an absolute path against a relative
// base.
std::filesystem::path relative_path_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  return path.lexically_relative(base);
}

bool is_reparse_point(const std::filesystem::path& path, bool* is_link, std::string* error) {
  platform::FileInfo info;
  int code = 0;
  if (!platform::link_status(path, &info, &code))
    return fail_with(error, with_code("UI generation path is missing/unreadable: ", path, code));
  if (is_link) *is_link = info.kind == platform::FileKind::symlink;
  return true;
}

bool check_artifact_containment(const std::filesystem::path& root, const std::filesystem::path& path,
                                std::string* error) {
  const auto normal_root = root.lexically_normal();
  const auto normal_path = path.lexically_normal();
  const auto relative = relative_path_within(normal_path, normal_root);
  // Testing the first element for ".." is enough, because the relative form of two normalised
  // paths has its ".." elements in front.
  if ((relative.empty() && normal_path != normal_root) || relative.is_absolute() ||
      (!relative.empty() && *relative.begin() == ".."))
    return fail_with(error, "UI artifact escapes generation root: " + normal_path.string());
  bool link = false;
  if (!is_reparse_point(normal_root, &link, error)) return false;
  if (link) return fail_with(error, "UI generation root must not be a reparse point: " + normal_root.string());
  // Each prefix is inspected, since a link in a middle folder could lead outside while the text
  // still looks contained. For root /srv/ui and js/app.js these are /srv/ui/js and
  // /srv/ui/js/app.js.
  auto growing = normal_root;
  for (const auto& element : relative) {
    growing /= element;
    if (!is_reparse_point(growing, &link, error)) return false;
    if (link) return fail_with(error, "UI generation path must not cross a reparse point: " + growing.string());
  }
  return true;
}

bool measure_artifact(const std::filesystem::path& root, const std::filesystem::path& path, bool keep_bytes,
                      uint64_t byte_cap, ArtifactMeasurement* out, std::string* error) {
  if (!out) return fail_with(error, "internal UI artifact measurement error");
  if (!check_artifact_containment(root, path, error)) return false;
  const auto normal_root = root.lexically_normal();
  const auto normal_path = path.lexically_normal();
  const auto relative = relative_path_within(normal_path, normal_root);
  out->bytes.clear();
  out->size = 0;
  out->sha256.clear();
  Sha256 digest;

  int code = 0;
  platform::FileHandle file = platform::open_beneath(normal_root, relative, &code);
  if (!file.valid()) return fail_with(error, with_code("cannot open UI artifact without following links: ", path, code));
  // From here on type and size come from the open handle, not from the name, which may point to
  // another file by now.
  platform::FileInfo first;
  if (!file.info(&first, &code)) return fail_with(error, "cannot inspect UI artifact handle: " + path.string());
  if (first.kind != platform::FileKind::regular)
    return fail_with(error, "UI artifact is not a physical regular file: " + path.string());

  const uint64_t expected_size = first.identity.size;
  if (keep_bytes) {
    // Checked before reserve, so that an oversized file cannot ask for an oversized buffer. The
    // same limit is tested again in the loop, as the file may grow after this point.
    if (expected_size > byte_cap)
      return fail_with(error, "UI receipt exceeds " + std::to_string(byte_cap) + " bytes: " + path.string());
    out->bytes.reserve(expected_size);
  }
  probe(MeasureStage::sized, path);

  std::vector<uint8_t> piece(kPieceBytes);
  for (;;) {
    const ssize_t n = file.read(piece.data(), piece.size(), &code);
    if (n < 0) return fail_with(error, with_code("cannot read UI artifact: ", path, code));
    if (n == 0) break;
    digest.update(piece.data(), static_cast<size_t>(n));
    out->size += static_cast<uint64_t>(n);
    if (keep_bytes) {
      if (out->size > byte_cap) return fail_with(error, "UI receipt exceeds " + std::to_string(byte_cap) + " bytes");
      out->bytes.insert(out->bytes.end(), piece.data(), piece.data() + n);
    }
  }
  probe(MeasureStage::read, path);

  platform::FileInfo after;
  // Both the handle's identity and the count of bytes read must match the start: a file of 100
  // bytes that yielded 120 is refused even if the identity compares equal.
  if (!file.info(&after, &code) || after.identity != first.identity || out->size != expected_size)
    return fail_with(error, "UI artifact changed while being verified: " + path.string());
  probe(MeasureStage::checked, path);

  platform::FileInfo again;
  // The first handle stays on the old file when another is renamed over its name, so it takes a
  // new open by name to notice the swap.
  const platform::FileHandle reopened = platform::open_beneath(normal_root, relative, &code);
  if (!reopened.valid() || !reopened.info(&again, &code) || again.kind == platform::FileKind::symlink ||
      again.identity != after.identity)
    return fail_with(error, "UI artifact path was replaced while being verified: " + path.string());

  out->sha256 = digest.final_hex();
  return true;
}

bool read_bounded_metadata(const std::filesystem::path& root, const std::filesystem::path& path,
                           uint64_t byte_cap, std::vector<uint8_t>* out, std::string* error) {
  if (!out || byte_cap == 0) return fail_with(error, "invalid bounded metadata read request");
  try {
    ArtifactMeasurement measurement;
    if (!measure_artifact(root.lexically_normal(), path.lexically_normal(), true, byte_cap, &measurement, error))
      return false;
    *out = std::move(measurement.bytes);
    return true;
  } catch (const std::exception& e) {
    return fail_with(error, std::string("metadata read failed: ") + e.what());
  } catch (...) {
    return fail_with(error, "metadata read failed with an unknown error");
  }
}

bool read_verified_artifact(const std::filesystem::path& root, const ArtifactEntry& entry, uint64_t byte_cap,
                            std::vector<uint8_t>* out, std::string* error) {
  if (!out || byte_cap == 0 || !is_safe_artifact_path(entry.path) || !is_lower_sha256_hex(entry.sha256))
    return fail_with(error, "invalid bounded artifact read request");
  try {
    const auto normal_root = root.lexically_normal();
    const auto file = (normal_root / std::filesystem::path(entry.path)).lexically_normal();
    ArtifactMeasurement measurement;
    if (!measure_artifact(normal_root, file, true, byte_cap, &measurement, error)) return false;
    // Time may have passed since the tree was verified, so this compares the very bytes about to
    // be handed out. On failure `out` keeps its former content.
    if (measurement.sha256 != entry.sha256 || (entry.has_size && measurement.size != entry.size))
      return fail_with(error, "artifact changed after receipt verification: " + entry.path);
    *out = std::move(measurement.bytes);
    return true;
  } catch (const std::exception& e) {
    return fail_with(error, std::string("artifact bounded read failed: ") + e.what());
  } catch (...) {
    return fail_with(error, "artifact bounded read failed with an unknown error");
  }
}
