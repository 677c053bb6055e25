#pragma once

// What the HttpMgr client tests share: an owner key whose wakes are counted, a loopback
// peer, and a collector that takes the owner's events until a condition holds.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nodecompat/http_mgr/http_mgr.h"
#include "support/net/peer_process.h"
#include "nodecompat/core/wake_registry.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/eventually.h"

namespace http_mgr_testing {

using NodeCompat::HttpEvent;
using NodeCompat::HttpEventType;
using NodeCompat::HttpMgr;
using NodeCompat::HttpRequestOptions;

inline JSContext* fake_owner(int n) { return reinterpret_cast<JSContext*>(static_cast<uintptr_t>(0x1000 * n)); }

// The python peer of http_mgr_peer.py, with its connection and request log.
struct Peer {
  explicit Peer(const testing_support::TempDir& dir, const std::string& name = "peer")
      : log((dir / (name + ".log")).string()),
        process({"/usr/bin/python3", testing_support::source_path("tests/nodecompat/http_mgr/http_mgr_peer.py"), log},
                true) {}
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(process.port) + path;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& line : net_testing::read_lines(log)) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::vector<std::string> lines() const { return net_testing::read_lines(log); }
  std::string log;
  net_testing::PeerProcess process;
};

class OwnerEvents {
 public:
  explicit OwnerEvents(JSContext* owner) : owner_(owner) {
    NodeCompat::register_wake_callback(owner_, [this] { ++wakes; });
  }
  ~OwnerEvents() { NodeCompat::unregister_wake_callback(owner_); }

  // Takes events until `done` holds over everything taken so far (at most `limit`).
  bool wait(const std::function<bool(const std::vector<HttpEvent>&)>& done,
            std::chrono::milliseconds limit = std::chrono::minutes(1)) {
    return testing_support::eventually(
        [&] {
          take();
          return done(events);
        },
        limit);
  }
  // As the script reads each response to its end, a connection kept for it goes back to the
  // pool, unless the test holds the ends (`release_kept` false) to release them itself.
  void take() {
    for (HttpEvent& event : HttpMgr::TakeEvents(owner_)) {
      if (release_kept && event.type == HttpEventType::ClientResponseEnd && event.keepSocket) {
        HttpMgr::ReleaseHeldSocket(event.requestId, event.generation, true);
      }
      events.push_back(std::move(event));
    }
  }
  // Waits for the request's final event (a response end or an error).
  bool wait_final(int32_t id) {
    return wait([id](const std::vector<HttpEvent>& all) { return final_of(all, id) != nullptr; });
  }
  static const HttpEvent* final_of(const std::vector<HttpEvent>& all, int32_t id) {
    for (const HttpEvent& event : all) {
      if (event.requestId == id &&
          (event.type == HttpEventType::ClientResponseEnd || event.type == HttpEventType::ClientError)) {
        return &event;
      }
    }
    return nullptr;
  }
  std::vector<HttpEventType> types_of(int32_t id) const {
    std::vector<HttpEventType> out;
    for (const HttpEvent& event : events) {
      if (event.requestId == id) out.push_back(event.type);
    }
    return out;
  }
  const HttpEvent* first(int32_t id, HttpEventType type) const {
    for (const HttpEvent& event : events) {
      if (event.requestId == id && event.type == type) return &event;
    }
    return nullptr;
  }
  int count(HttpEventType type) const {
    int n = 0;
    for (const HttpEvent& event : events) n += event.type == type ? 1 : 0;
    return n;
  }

  std::vector<HttpEvent> events;
  std::atomic<int> wakes{0};
  bool release_kept = true;

 private:
  JSContext* owner_;
};

inline HttpRequestOptions options_for(const std::string& url, int32_t agentId = -1) {
  HttpRequestOptions options;
  options.url = url;
  options.agentId = agentId;
  return options;
}

// Creates, ends and returns the id of a bodiless request.
inline int32_t send(const HttpRequestOptions& options, JSContext* owner) {
  const int32_t id = HttpMgr::CreateRequest(options, owner);
  if (id != 0) HttpMgr::EndRequest(id);
  return id;
}

}  // namespace http_mgr_testing
