/*
 * Gathers the identity, session and device details for analytics events and passes each event,
 * with the engagement time counted since the last take, to send(). init() supplies the ids and
 * resets the session and ledger, and until it has run reportingOpen() keeps events back. The event
 * methods share one path: check that reporting is open, see to the first-open report, take the
 * ledger's time, send. The title and user properties are not reset by init().
 */
#include "analytics/tracker_mgr.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "analytics/client_id_store.h"
#include "modules/desktop/desktop_queries.h"
#include "modules/hardware/hardware_mgr.h"
#include "platform/locale/ui_languages.h"

namespace {

using nlohmann::json;

// The longest locale name the tracker reports.
constexpr size_t kMaxLanguageLength = 85;

int64_t unix_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::string screen_resolution() {
  const platform::x11::Rect screen = DesktopQueries::primary_screen();
  if (screen.width <= 0 || screen.height <= 0) return {};
  return std::to_string(screen.width) + "x" + std::to_string(screen.height);
}

}  // namespace

// The empty clock selects the ledger's monotonic one, and the maximal limit lets a single take()
// empty the ledger.
TrackerMgr::TrackerMgr()
    : ledger({}, std::numeric_limits<int64_t>::max()),
      httpClient(http_client_new(nullptr, 80, 0)),
      origin(collectionOrigin()) {}

// Runs before the members are destroyed, so firstOpenMutex, which the client's loop thread locks,
// still exists during the call.
TrackerMgr::~TrackerMgr() { http_client_del(httpClient); }

void TrackerMgr::init(const std::string& measurementId_, const std::string& apiSecret_, bool debug_,
                      bool debugMode_, const std::string& proxyHost, int /*proxyPort*/,
                      const std::string& storageDirectory, bool existingUser_) {
  if (!proxyHost.empty()) throw std::invalid_argument("analytics verification relay is unavailable in shipping builds");
  measurementId = measurementId_;
  apiSecret = apiSecret_;
  debug = debug_;
  debugMode = debugMode_;
  idFilePath = storageDirectory.empty() ? clientIdPath()
                                        : std::filesystem::path(storageDirectory) / tracker::kClientIdFileName;
  existingUser = existingUser_;
  http_client_set_https_proxy(httpClient, "", 0);
  {
    std::lock_guard lock(firstOpenMutex);
    ++initGeneration;
    firstOpenInFlight = false;
  }
  clientId = loadOrCreateClientId();
  enabled = !clientId.empty();
  sessionId = unix_seconds();
  // Goes to the ledger directly, so no engagement event is sent. Stopping a running period adds
  // its span to the total, which is why restart() comes last; time counts again only after
  // setActive(true).
  ledger.setActive(false);
  ledger.setSuppressed(!enabled);
  ledger.restart();
  userAgent = buildUserAgent();
  language = user_locale_language().substr(0, kMaxLanguageLength);
  screenResolution = screen_resolution();
}

void TrackerMgr::setEnabled(bool on) {
  if (on == enabled) return;
  enabled = on;
  ledger.setSuppressed(!on);
  // Suppressing has just closed the open span into the total, so this drops all the time counted
  // before reporting was turned off.
  if (!on) ledger.discard();
}

void TrackerMgr::setActive(bool on) {
  // The ledger returns true only on a change, so a repeated false sends nothing. By then the last
  // span is closed and ready to be taken.
  if (ledger.setActive(on) && !on) sendEngagement();
}

void TrackerMgr::setAppTitle(const std::string& title) {
  appTitle = title;
  userAgent = buildUserAgent();
}

void TrackerMgr::setUserProperty(const std::string& key, const std::string& value) {
  userProperties[key] = json{{"value", value}};
}

void TrackerMgr::setUserProperties(const json& properties) {
  // Each value must be a string; the first that is not ends the call with the JSON
  // library's type error, leaving the members before it set. The value is read before the
  // key, so an array fails on a non-string element's type before its missing key.
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    json value = json{{"value", it.value().get<std::string>()}};
    userProperties[it.key()] = std::move(value);
  }
}

void TrackerMgr::startSession() {
  // Comes first so that the time counted so far is sent while sessionId still holds the old
  // session.
  sendEngagement();
  sessionId = unix_seconds();
  ledger.restart();
  fireEvent("app_session_start", json::object());
}

void TrackerMgr::pageView(const std::string& page) {
  const std::string title = appTitle.empty() ? page : appTitle + " - " + page;
  const std::string location = std::string("app://") + kAppName + "/" + page;
  fireEvent("page_view", json{{"page_location", location}, {"page_title", title}});
}

void TrackerMgr::fireEvent(const std::string& name, const json& params) {
  if (!reportingOpen()) return;
  maybeSendFirstOpen();
  json event_params = params.is_null() ? json::object() : params;
  // These fields replace any of the same name given by the caller.
  if (!language.empty()) event_params["language"] = language;
  if (!screenResolution.empty()) event_params["screen_resolution"] = screenResolution;
  HardwareMgr* hardware = HardwareMgr::GetInstance();
  event_params["os_info"] = hardware->osName();
  event_params["ipv4"] = hardware->firstIpv4Address();
  // Taken only once the params are filled in: an array or number there throws above, and the
  // counted time stays in the ledger.
  const int64_t engagement = ledger.take();
  send(json::array({json{{"name", name}, {"params", std::move(event_params)}}}), engagement, nullptr);
}

void TrackerMgr::fireEvents(const std::vector<std::pair<std::string, json>>& events) {
  if (!reportingOpen() || events.empty()) return;
  maybeSendFirstOpen();
  json batch = json::array();
  // Params go out as given, without the language, screen and hardware fields that fireEvent()
  // adds.
  for (const auto& [name, params] : events) batch.push_back(json{{"name", name}, {"params", params}});
  // One amount covers the whole batch; an empty batch has returned earlier and leaves the time
  // counted.
  const int64_t engagement = ledger.take();
  send(batch, engagement, nullptr);
}

void TrackerMgr::sendEngagement() {
  if (!reportingOpen()) {
    ledger.discard();
    return;
  }
  const int64_t engagement = ledger.take();
  if (engagement > 0) send(json::array({json{{"name", "app_engagement"}, {"params", json::object()}}}), engagement, nullptr);
}

std::string TrackerMgr::buildUserAgent() {
  const OsInfo os = HardwareMgr::GetInstance()->osInfo();
  // The browser's own Linux tokens, chosen by the same rule as its word sizes.
  const char* platform = (os.is32bit && !os.is64bit) ? "X11; Linux i686" : "X11; Linux x86_64";
  std::string product = appTitle.empty() ? "SornApp" : appTitle;
  // A title "My App" ends the user agent as "My/App".
  std::replace(product.begin(), product.end(), ' ', '/');
  return std::string("Mozilla/5.0 (") + platform +
         ") AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 " + product;
}
