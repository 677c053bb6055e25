#pragma once

// A TrackerMgr with its state open to the tests, a guard for one environment variable and a
// capture of the engine logger's lines.
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/tracker_mgr.h"
#include "diagnostics/engine_logger.h"

namespace tracker_testing {

struct TestTracker : TrackerMgr {
  using TrackerMgr::apiSecret;
  using TrackerMgr::buildRequest;
  using TrackerMgr::clientId;
  using TrackerMgr::debug;
  using TrackerMgr::debugMode;
  using TrackerMgr::enabled;
  using TrackerMgr::existingUser;
  using TrackerMgr::firstOpenInFlight;
  using TrackerMgr::idFilePath;
  using TrackerMgr::loadOrCreateClientId;
  using TrackerMgr::maybeSendFirstOpen;
  using TrackerMgr::measurementId;
  using TrackerMgr::send;
  using TrackerMgr::sessionId;
  using TrackerMgr::userAgent;
  using TrackerMgr::userProperties;

  // Every later send is refused by the HTTP client, as without a client handle.
  void refuseSends() {
    http_client_del(httpClient);
    httpClient = nullptr;
  }
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Lines logged on this thread while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512)) {
    engine_log()->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = engine_log()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& msg : sink_->last_raw()) out.emplace_back(msg.payload.data(), msg.payload.size());
    return out;
  }
  int count(const std::string& line) const {
    const auto all = lines();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace tracker_testing
