/*
 * Handles the readiness marker of a development run and the checks that come before it.
 * prepare_dev_run acts at start-up and ends by deleting the marker of an earlier run;
 * write_host_ready_marker publishes a new one, and PlimApp::init calls it once the front end has
 * initialised. Both take the location from host_ready_marker_path, whose empty result turns the
 * marker steps into no-ops outside a development run. A marker that can't be removed or written is
 * logged and doesn't stop the program.
 */
#include "app/dev_run.h"

#include <unistd.h>

#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "common/plim_manifest.h"
#include "content/artifact_tree.h"
#include "content/sha256.h"
#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"

namespace fs = std::filesystem;

bool prepare_dev_run(PlimManifest* manifest) {
  if (!manifest->dev_instance.present) {
    engine_log()->error("[PlimApp] --dev requires canonical manifest.dev instance data");
    return false;
  }
  std::string error;
  if (!verify_ui_generation(manifest, &error)) {
    engine_log()->error("[PlimApp] local UI generation is not verified: {}", log_text(error));
    return false;
  }
  std::error_code ec;
  // An existing folder makes this return false without an error, so ec is tested and not the
  // result.
  fs::create_directories(manifest->dev_instance.data_root, ec);
  if (ec) {
    engine_log()->error("[PlimApp] cannot create dev data_root {}: {}",
                        log_text(manifest->dev_instance.data_root.string()), ec.message());
    return false;
  }
  remove_stale_host_ready_marker(*manifest, true);
  return true;
}

// With state_dir /srv/demo/state the result is /srv/demo/run/host.ready.json: the run folder is a
// sibling of the state folder, not inside it.
fs::path host_ready_marker_path(const PlimManifest& manifest, bool dev) {
  const PlimManifest::DevInstance& instance = manifest.dev_instance;
  if (!dev || !instance.present) return {};
  const fs::path& folder = !instance.state_dir.empty() ? instance.state_dir : instance.data_root;
  if (folder.empty()) return {};
  return folder.parent_path() / "run" / "host.ready.json";
}

void remove_stale_host_ready_marker(const PlimManifest& manifest, bool dev) {
  const fs::path marker = host_ready_marker_path(manifest, dev);
  if (marker.empty()) return;
  std::error_code ec;
  fs::remove(marker, ec);
  if (ec) engine_log()->warn("[PlimApp] cannot remove stale host ready marker {}: {}",
                             log_text(marker.string()), ec.message());
}

void write_host_ready_marker(const PlimManifest& manifest, bool dev, const fs::path& manifest_path) {
  const fs::path marker = host_ready_marker_path(manifest, dev);
  if (marker.empty()) return;
  const std::string digest = sha256_file_hex(manifest_path);
  // An empty digest counts as a failed hash, and no marker is written without one.
  if (digest.empty()) {
    engine_log()->error("[PlimApp] cannot hash manifest {}; host ready marker skipped",
                        log_text(manifest_path.string()));
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char stamp[32];
  // The text takes 20 characters plus the terminator for a four-digit year, which fits in 32. A
  // zero result leaves the buffer's contents unspecified, so it must not be used.
  if (!gmtime_r(&now, &utc) || std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
    engine_log()->error("[PlimApp] cannot format UTC timestamp; host ready marker skipped");
    return;
  }
  std::error_code ec;
  fs::create_directories(marker.parent_path(), ec);
  if (ec) {
    engine_log()->warn("[PlimApp] cannot create {}: {}", log_text(marker.parent_path().string()), ec.message());
    return;
  }
  const nlohmann::json body = {
      {"manifest_sha256", digest}, {"pid", static_cast<int64_t>(getpid())}, {"ready_at", stamp}, {"schema", 1}};
  const std::string text = body.dump();
  // The temporary file sits in the marker's own folder because a rename replaces its target
  // atomically only within one file system. The process id keeps two processes from writing the
  // same temporary file.
  const fs::path temp = marker.string() + ".tmp." + std::to_string(getpid());
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    engine_log()->warn("[PlimApp] cannot open host ready temp file {}", log_text(temp.string()));
    return;
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing pushes the buffered bytes out, so a full disk shows in the stream's state before the
  // rename.
  out.flush();
  if (!out) {
    out.close();
    fs::remove(temp, ec);
    engine_log()->warn("[PlimApp] cannot write host ready temp file {}", log_text(temp.string()));
    return;
  }
  out.close();
  fs::rename(temp, marker, ec);
  if (ec) {
    // A second error code keeps the rename's error for the message below.
    std::error_code ignored;
    fs::remove(temp, ignored);
    engine_log()->warn("[PlimApp] cannot publish host ready marker {}: {}", log_text(marker.string()), ec.message());
    return;
  }
  engine_log()->info("[PlimApp] host ready: {}", log_text(marker.string()));
}
