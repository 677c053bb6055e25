#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/net/peer_process.h"
#include "modules/system_http/system_http_request.h"
#include "support/temp_dir.h"

namespace net_testing {

using NodeCompat::SystemHttp::Request;
using NodeCompat::SystemHttp::RequestOptions;
using NodeCompat::SystemHttp::Result;

// Counts completion callbacks and lets a test wait for them.
class Completions {
 public:
  void notify();
  int count();
  bool wait_for(int count, std::chrono::milliseconds limit);
  NodeCompat::SystemHttp::CompletionCallback callback() {
    return [this] { notify(); };
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Submits, waits for the completion (at most 20 s) and takes the result.
Result perform(RequestOptions options);
RequestOptions get(const std::string& url);

// Clears the proxy variables, so a test starts with the system's choice.
void clear_proxy_environment();

// The python3 peer of http_peer.py, with its request log.
struct HttpPeer {
  explicit HttpPeer(std::vector<std::string> extra = {});
  std::string url(const std::string& path) const;
  std::vector<std::string> requests() const;

  testing_support::TempDir dir;
  std::string log;
  std::unique_ptr<PeerProcess> process;
  std::string scheme = "http";
};

// A certificate for 127.0.0.1 signed by itself, and its key, written into `dir`.
std::pair<std::string, std::string> make_self_signed(const testing_support::TempDir& dir);

// A suite that shares one plain HTTP peer and starts without proxy variables.
class PeerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static HttpPeer* peer;
};

}  // namespace net_testing
