#pragma once

// A manager server owned by a test's script context, pumped by hand in place of the
// loop's http step, and the loopback clients that talk to it.

#include <chrono>
#include <deque>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "http_server_rig.h"
#include "nodecompat/http_mgr/http_mgr.h"
#include "support/eventually.h"

namespace http_testing {

using http_server_test::RawClient;
using NodeCompat::HttpEvent;
using NodeCompat::HttpEventType;
using NodeCompat::HttpMgr;

// The events of one owner in the order taken, read one by one.
class OwnerEvents {
 public:
  explicit OwnerEvents(JSContext* owner) : owner_(owner) {}

  // The next unread event that `wanted` accepts (unread events before it are passed over);
  // null when none came in time. Answered pointers stay valid.
  const HttpEvent* next_where(const std::function<bool(const HttpEvent&)>& wanted, int timeout_ms = 60000) {
    const HttpEvent* found = nullptr;
    testing_support::eventually(
        [&] {
          for (HttpEvent& event : HttpMgr::TakeEvents(owner_)) events_.push_back(std::move(event));
          while (found == nullptr && read_ < events_.size()) {
            const HttpEvent& event = events_[read_++];
            if (wanted(event)) found = &event;
          }
          return found != nullptr;
        },
        std::chrono::milliseconds(timeout_ms));
    return found;
  }
  const HttpEvent* next(HttpEventType type, int timeout_ms = 60000) {
    return next_where([type](const HttpEvent& e) { return e.type == type; }, timeout_ms);
  }

 private:
  JSContext* owner_;
  std::deque<HttpEvent> events_;
  size_t read_ = 0;
};

struct ContextServer : OwnerEvents {
  explicit ContextServer(JSContext* owner, const NodeCompat::HttpServerOptions& options = {}) : OwnerEvents(owner) {
    id = HttpMgr::CreateServer(owner, options);
    EXPECT_EQ(HttpMgr::ListenServer(id, "127.0.0.1", 0, {}), NodeCompat::HttpListenResult::Ok);
    EXPECT_NE(next(HttpEventType::ServerListening), nullptr);
    port = HttpMgr::GetServerAddress(id).port;
  }

  int32_t id = 0;
  int port = 0;
};

}  // namespace http_testing
