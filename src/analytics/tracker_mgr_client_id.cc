// The client id's place on disk, its creation or migration at `init`, and the first-open
// report that the marker beside it keeps pending until a delivery is confirmed.
#include <cstdlib>

#include "analytics/client_id_store.h"
#include "analytics/tracker_mgr.h"
#include "diagnostics/engine_logger.h"
#include "platform/folders/user_folders.h"

namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, so an empty APPDATA moves on to the next choice instead of
// giving a relative folder.
const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

// Each base is tried only when the one before it is missing, the working directory last.
// makePrivateFolder is called before the path is returned, so asking for the path touches the disk
// as well.
fs::path TrackerMgr::clientIdPath() {
  fs::path base;
  if (const char* appdata = env("APPDATA")) {
    base = appdata;
  } else if (fs::path data = platform::user_folder(platform::UserFolder::data); !data.empty()) {
    base = std::move(data);
  } else {
    std::error_code error;
    base = fs::current_path(error);
    if (error) throw fs::filesystem_error("current_path()", error);
  }
  const fs::path folder = base / kAppName;
  tracker::makePrivateFolder(folder);
  return folder / tracker::kClientIdFileName;
}

// Returns the id for this run, or an empty string when no id could be read or stored. A stored id
// wins; next comes the id in a pending marker, then the default place for an existing user, then a
// new one.
std::string TrackerMgr::loadOrCreateClientId() {
  std::error_code error;
  std::string id = tracker::readFirstLine(idFilePath, error);
  // Going on after a read error would write a new id over one that may still be there.
  if (error) {
    engine_log()->warn("[Tracker] client id file unreadable ({}); reporting disabled for this run.",
                       tracker::errorText(error));
    return {};
  }
  if (!id.empty()) return id;

  const std::string pending = tracker::readFirstLine(tracker::firstOpenMarkerPath(idFilePath), error);
  if (error) return {};
  // False just for an existing user with no pending marker: that user has no first open to report.
  // A marker that already holds an id is kept even then.
  const bool with_marker = !(existingUser && pending.empty());
  std::string candidate = pending;
  // A declared existing user whose script moved the storage folder keeps the id from the
  // default place.
  if (existingUser && pending.empty()) {
    const fs::path default_path = clientIdPath();
    // When both paths are equal the file has already been read above and was empty.
    if (idFilePath != default_path) {
      candidate = tracker::readFirstLine(default_path, error);
      if (error) return {};
    }
  }
  if (candidate.empty()) candidate = tracker::generateClientId();
  if (!tracker::writeClientIdFiles(idFilePath, candidate, with_marker, error)) {
    engine_log()->error("[Tracker] persist client id failed ({}); app_first_open NOT scheduled.",
                        tracker::errorText(error));
    return {};
  }
  return candidate;
}

void TrackerMgr::maybeSendFirstOpen() {
  if (!reportingOpen()) return;
  std::error_code error;
  if (!tracker::firstOpenMarkerMatches(idFilePath, clientId, error)) {
    if (error) {
      engine_log()->warn("[Tracker] first_open marker unreadable ({}); will retry later.", tracker::errorText(error));
    }
    return;
  }
  uint64_t generation = 0;
  {
    // The lock ends before send, which runs the callback itself when the request is refused;
    // onFirstOpenResult then takes this same mutex.
    std::lock_guard lock(firstOpenMutex);
    if (firstOpenInFlight) return;
    firstOpenInFlight = true;
    generation = initGeneration;
  }
  // Id and path are captured as copies, so the answer is matched to the marker it was sent for
  // even if the members change meanwhile.
  send(nlohmann::json::array({nlohmann::json{{"name", "app_first_open"}, {"params", nlohmann::json::object()}}}), 0,
       [this, generation, id = clientId, path = idFilePath](bool delivered) {
         onFirstOpenResult(generation, id, path, delivered);
       });
}

void TrackerMgr::onFirstOpenResult(uint64_t generation, const std::string& id, const fs::path& path, bool delivered) {
  std::lock_guard lock(firstOpenMutex);
  // A later init has reset the state this report belonged to.
  if (generation != initGeneration) return;
  // Lowered on failure too, so a later call can try again. In validation mode deliver passes false
  // even for a 2xx answer, which keeps the marker.
  firstOpenInFlight = false;
  if (!delivered) {
    engine_log()->warn("[Tracker] app_first_open not delivered; marker kept for retry.");
    return;
  }
  std::error_code error;
  if (!tracker::clearFirstOpenMarker(path, id, error)) {
    engine_log()->warn("[Tracker] first_open delivered but marker clear failed ({}); will retry.",
                       tracker::errorText(error));
  }
}
