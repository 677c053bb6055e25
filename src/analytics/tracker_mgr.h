#pragma once

// The analytics tracker: the reporting configuration a script gives at `init`, the
// anonymous client id and its first-open report, the session, user properties and the
// engagement ledger, turned into GA4 Measurement Protocol events. Every report is one
// HTTPS POST queued on the event library's client; nothing waits for the network and
// nothing is retried but the first-open report.
//
// Every operation runs on the main script thread. Only the first-open result runs on the
// HTTP client's loop thread; it touches `initGeneration` and `firstOpenInFlight`, which are
// read and written under `firstOpenMutex` alone.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "analytics/engagement_ledger.h"
#include "common/singleton.h"
#include "evlib/http_client.h"

class TrackerMgr : public MgrSingleton<TrackerMgr> {
 public:
  using ResultCallback = std::function<void(bool delivered)>;

  // The application name in page locations and in the default id folder.
  static constexpr const char* kAppName = "app";
  // Names the collection host ("host" or "host:port", IPv6 in brackets) in place of the
  // public one; scheme, paths, query and verification stay. Read when a tracker is made.
  static constexpr const char* kCollectorVariable = "SORN_ANALYTICS_COLLECTOR";
  static constexpr const char* kDefaultCollector = "www.google-analytics.com";

  TrackerMgr();
  ~TrackerMgr();

  // Throws std::invalid_argument when `proxyHost` is set, before anything changes.
  void init(const std::string& measurementId, const std::string& apiSecret, bool debug, bool debugMode,
            const std::string& proxyHost, int proxyPort, const std::string& storageDirectory, bool existingUser);
  void setEnabled(bool on);
  void setActive(bool on);
  void setAppTitle(const std::string& title);
  void setUserProperty(const std::string& key, const std::string& value);
  void setUserProperties(const nlohmann::json& properties);
  void startSession();
  void pageView(const std::string& page);
  void fireEvent(const std::string& name, const nlohmann::json& params);
  void fireEvents(const std::vector<std::pair<std::string, nlohmann::json>>& events);
  void sendEngagement();
  std::string buildUserAgent();

  // The default id file: APPDATA, else the user's data folder (platform::user_folder),
  // else the current folder; then the application folder (created) and "analytics_client_id".
  static std::filesystem::path clientIdPath();
  // "https://<collector>" from the setting, or the public host when it is unset or invalid.
  static std::string collectionOrigin();
  // Percent-encodes all but RFC 3986's unreserved characters.
  static std::string percentEncode(const std::string& text);
  // The delivery handler's work for one answer (null when none arrived).
  static void deliver(const HttpResponsePtr& response, bool debug, const ResultCallback& onResult);

 protected:
  // The request `send` queues, built from the tracker's state. Throws the JSON library's
  // errors for events or params of the wrong type.
  HttpRequestPtr buildRequest(const nlohmann::json& events, int64_t engagementMs) const;
  void send(const nlohmann::json& events, int64_t engagementMs, ResultCallback onResult);
  std::string loadOrCreateClientId();
  void maybeSendFirstOpen();
  void onFirstOpenResult(uint64_t generation, const std::string& id, const std::filesystem::path& path,
                         bool delivered);
  bool reportingOpen() const { return enabled && !measurementId.empty() && !clientId.empty(); }

  std::string measurementId;
  std::string apiSecret;
  std::string clientId;
  std::string appTitle;
  std::string userAgent;
  std::string language;
  std::string screenResolution;
  int64_t sessionId = 0;
  bool enabled = true;
  bool debug = false;
  bool debugMode = false;
  std::filesystem::path idFilePath;
  bool existingUser = false;
  tracker::EngagementLedger ledger;
  std::mutex firstOpenMutex;
  uint64_t initGeneration = 0;
  bool firstOpenInFlight = false;
  nlohmann::json userProperties = nlohmann::json::object();
  http_client_t* httpClient = nullptr;
  std::string origin;
};
