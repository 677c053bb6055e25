/*
 * Reads and writes one window position as a small JSON file. The path derived from the manifest is
 * passed to both calls, and an empty one makes each return false at once. Both use the same range
 * check, so a position that passes when saved also passes when loaded. Failures come back as
 * false, some with a warning, and no state is kept between calls.
 */
#include "webview/window_state.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "common/bounded_json.h"
#include "common/plim_manifest.h"
#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"

namespace fs = std::filesystem;

namespace PlimWindowState {

namespace {

constexpr int64_t kLimit = 99999;

bool plausible(int64_t x, int64_t y) { return x >= -kLimit && x <= kLimit && y >= -kLimit && y <= kLimit; }

// A JSON integer as a signed value; unsigned values beyond the signed range count as
// implausible rather than wrapping into range.
int64_t integer_of(const nlohmann::json& value) {
  // Cast straight to int64_t, 18446744073709551615 would become -1 and pass plausible(); clamped
  // to INT64_MAX it is refused.
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  return value.get<int64_t>();
}

}  // namespace

fs::path state_file_path(const PlimManifest& manifest) {
  if (manifest.dev_instance.data_root.empty()) return {};
  return manifest.dev_instance.data_root / "window-state.json";
}

bool load(const fs::path& path, Position* out) {
  if (path.empty() || !out) return false;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const nlohmann::json doc = parse_bounded_json(text, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    engine_log()->warn("[PlimWindowState] ignoring unreadable state file: {}", log_text(path.string()));
    return false;
  }
  const auto schema = doc.find("schema");
  // A schema written as 1.0 is a float to the JSON library, so it is refused like a missing one.
  if (schema == doc.end() || !schema->is_number_integer() || integer_of(*schema) != 1) return false;
  const auto x = doc.find("x");
  const auto y = doc.find("y");
  if (x == doc.end() || y == doc.end() || !x->is_number_integer() || !y->is_number_integer()) return false;
  // The range is checked in 64 bits, before the narrowing below: 4294967297 cut to 32 bits would
  // be 1 and look valid.
  const int64_t xv = integer_of(*x), yv = integer_of(*y);
  if (!plausible(xv, yv)) {
    engine_log()->warn("[PlimWindowState] ignoring implausible position {},{}", x->dump(), y->dump());
    return false;
  }
  *out = {static_cast<int32_t>(xv), static_cast<int32_t>(yv)};
  return true;
}

bool save(const fs::path& path, Position position) {
  if (path.empty() || !plausible(position.first, position.second)) return false;
  std::error_code ec;
  const fs::path folder = path.parent_path();
  // An existing folder leaves ec clear, so ec and not the return value tells whether this failed.
  if (!folder.empty()) fs::create_directories(folder, ec);
  if (ec) {
    engine_log()->warn("[PlimWindowState] cannot create state dir: {}", ec.message());
    return false;
  }
  const nlohmann::json body = {{"schema", 1}, {"x", position.first}, {"y", position.second}};
  const std::string text = body.dump(2) + "\n";
  const fs::path temp = path.string() + ".tmp";
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    engine_log()->warn("[PlimWindowState] cannot open temp file: {}", log_text(temp.string()));
    return false;
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // Closing flushes the buffered text, so a full disk may show only here. Testing before the
  // rename keeps a cut-off file from replacing the good one.
  if (!out) return false;
  // One rename replaces the file atomically; when it fails the old file stays as it was.
  fs::rename(temp, path, ec);
  if (ec) {
    engine_log()->warn("[PlimWindowState] cannot publish state file: {}", ec.message());
    std::error_code ignored;
    fs::remove(temp, ignored);
    return false;
  }
  return true;
}

}  // namespace PlimWindowState
