#pragma once

// A scripted python3 HTTP server and small waiting helpers for the HTTP client tests.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "evlib/http_client.h"
#include "support/net/peer_process.h"
#include "support/subprocess.h"

namespace evlib_test {

struct RawServer {
  explicit RawServer(std::vector<std::string> replies, std::vector<std::string> tls = {})
      : process(argv(std::move(replies), std::move(tls))), port(std::stoi(process.read_line())) {}

  static std::vector<std::string> argv(std::vector<std::string> replies, std::vector<std::string> tls) {
    std::vector<std::string> a = {"python3", testing_support::source_path("tests/evlib/http_raw_server.py")};
    if (!tls.empty()) {
      a.push_back("--tls");
      a.insert(a.end(), tls.begin(), tls.end());
    }
    a.insert(a.end(), replies.begin(), replies.end());
    return a;
  }

  // Reads the server's report lines until `requests` requests were seen (or a pause of
  // `quiet_ms`); counts connections and keeps the raw requests in order.
  void collect(size_t requests, int quiet_ms = 60000) {
    while (raw.size() < requests) {
      std::string line = process.read_line(quiet_ms);
      if (line.empty()) return;
      take(line);
    }
  }
  // Also picks up report lines that arrive within `ms` (connections made without a request).
  void settle(int ms = 300) {
    for (std::string line; !(line = process.read_line(ms)).empty();) take(line);
  }
  void take(const std::string& line) {
    if (line.rfind("conn ", 0) == 0) {
      ++connections;
    } else if (line.rfind("req ", 0) == 0) {
      const size_t json = line.find(' ', 4) + 1;
      raw.push_back(unjson(line.substr(json)));
      conn_of.push_back(std::stoi(line.substr(4)));
    }
  }
  static std::string unjson(const std::string& j) {
    std::string out;
    for (size_t i = 1; i + 1 < j.size(); ++i) {
      if (j[i] != '\\') {
        out += j[i];
        continue;
      }
      const char c = j[++i];
      if (c == 'r') out += '\r';
      else if (c == 'n') out += '\n';
      else if (c == 't') out += '\t';
      else if (c == 'u') {
        out += static_cast<char>(std::stoi(j.substr(i + 1, 4), nullptr, 16));
        i += 4;
      } else out += c;
    }
    return out;
  }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port) + path;
  }

  net_testing::PeerProcess process;
  int port;
  int connections = 0;
  std::vector<std::string> raw;
  std::vector<int> conn_of;
};

// The response of one request, waiting up to `seconds`.
inline HttpResponsePtr wait_response(std::future<HttpResponsePtr>& f, int seconds = 60) {
  if (f.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    ADD_FAILURE() << "no response";
    return nullptr;
  }
  return f.get();
}

inline HttpRequestPtr make_request(const std::string& url, int method = HTTP_GET_METHOD) {
  auto req = std::make_shared<HttpRequest>();
  req->url = url;
  req->method = method;
  return req;
}

// Sends through the client and waits for the answer.
inline HttpResponsePtr fetch(hv::AsyncHttpClient& client, const HttpRequestPtr& req, int seconds = 60) {
  auto done = std::make_shared<std::promise<HttpResponsePtr>>();
  auto f = done->get_future();
  EXPECT_EQ(client.send(req, [done](const HttpResponsePtr& resp) { done->set_value(resp); }), 0);
  return wait_response(f, seconds);
}

}  // namespace evlib_test
