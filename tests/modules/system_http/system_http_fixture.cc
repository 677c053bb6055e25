#include "modules/system_http/system_http_fixture.h"

#include <cstdlib>

#include "support/subprocess.h"

namespace net_testing {

void Completions::notify() {
  std::lock_guard lock(mutex_);
  ++count_;
  changed_.notify_all();
}

int Completions::count() {
  std::lock_guard lock(mutex_);
  return count_;
}

bool Completions::wait_for(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
}

Result perform(RequestOptions options) {
  Completions done;
  auto request = NodeCompat::SystemHttp::submit_request(std::move(options), done.callback());
  done.wait_for(1, std::chrono::minutes(1));
  return request->take_result();
}

RequestOptions get(const std::string& url) {
  RequestOptions options;
  options.url = url;
  return options;
}

void clear_proxy_environment() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
}

HttpPeer::HttpPeer(std::vector<std::string> extra) : log((dir / "requests.log").string()) {
  std::vector<std::string> argv = {"/usr/bin/python3", testing_support::source_path("tests/modules/system_http/http_peer.py"), log};
  for (const auto& arg : extra) {
    if (arg == "--tls") scheme = "https";
    argv.push_back(arg);
  }
  process = std::make_unique<PeerProcess>(argv, true);
}

std::string HttpPeer::url(const std::string& path) const {
  return scheme + "://127.0.0.1:" + std::to_string(process->port) + path;
}

std::vector<std::string> HttpPeer::requests() const { return read_lines(log); }

std::pair<std::string, std::string> make_self_signed(const testing_support::TempDir& dir) {
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const auto made = testing_support::run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                                  "-keyout", key, "-out", cert, "-days", "2", "-subj",
                                                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  return {cert, key};
}

HttpPeer* PeerSuite::peer = nullptr;

void PeerSuite::SetUpTestSuite() {
  clear_proxy_environment();
  peer = new HttpPeer();
}

void PeerSuite::TearDownTestSuite() {
  delete peer;
  peer = nullptr;
}

}  // namespace net_testing
