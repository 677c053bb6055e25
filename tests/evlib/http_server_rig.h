#pragma once

// A server of the event library on a loopback listener of the test's own, and the raw
// client that talks to it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evlib/http_server.h"
#include "support/subprocess.h"
#include "support/net/tls_test_support.h"

namespace evlib_test {

class HttpServerRig {
 public:
  HttpServerRig() {
    service.suppress_default_request_headers = true;
    service.suppress_server_header = true;
  }
  ~HttpServerRig() { http_server_stop(&server); }

  // Serves a fresh loopback listener (the TLS slot with `tls`); false when the run fails.
  bool start(hssl_ctx_t tls = nullptr) {
    const int fd = net_testing::listen_loopback(&port);
    server.service = &service;
    server.port = server.https_port = -1;
    server.listenfd[tls ? 1 : 0] = fd;
    server.ssl_ctx = tls;
    return http_server_run(&server, 0) == 0;
  }

  hv::HttpService service;
  http_server_t server;
  int port = 0;
};

struct RawReply {
  std::string bytes;
  bool closed = false;
  std::vector<std::string> lines;  // the client's other report lines
};

inline std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

inline RawReply parse_raw_report(const std::string& out) {
  RawReply reply;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("recv ", 0) == 0) {
      reply.bytes = unhex(line.substr(5));
    } else if (line == "eof") {
      reply.closed = true;
    } else if (!line.empty() && line != "open") {
      reply.lines.push_back(line);
    }
  }
  return reply;
}

// Runs the raw client's steps against `port` and returns what it received.
inline RawReply raw_exchange(int port, const std::vector<std::string>& steps) {
  std::vector<std::string> argv = {"/usr/bin/python3", testing_support::source_path("tests/evlib/http_raw_client.py"),
                                   std::to_string(port)};
  argv.insert(argv.end(), steps.begin(), steps.end());
  const auto result = testing_support::run_process(argv);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return parse_raw_report(result.out);
}

}  // namespace evlib_test
