/*
 * Gives TLS tests their certificates, loopback sockets and a handshake loop. The first request for
 * a certificate path runs the generating script, and later ones reuse its folder. The socket
 * helpers hand out non-blocking connections, which drive_handshake needs: it steps the TLS library
 * and polls the descriptor whenever the library asks to read or write.
 */
#include "support/net/tls_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/net/peer_process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace net_testing {

const std::string& cert_dir() {
  // Declared before `path`, whose initializer uses it, and static so the certificates last until
  // the program exits. If that initializer throws, `path` stays uninitialized and the next call
  // runs the script again.
  static testing_support::TempDir dir;
  static const std::string path = [] {
    const std::string folder = (dir / "certs").string();
    auto result = testing_support::run_process(
        {"/bin/sh", testing_support::source_path("tests/support/net/make_test_certs.sh"), folder});
    if (result.exit_code != 0) throw std::runtime_error("making test certificates failed: " + result.err);
    return folder;
  }();
  return path;
}

std::string cert(const std::string& name) { return cert_dir() + "/" + name; }

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

hssl_ctx_t leaf_server_ctx() {
  // Named strings, since the options hold bare pointers into them that must stay valid through
  // hssl_ctx_new.
  const std::string crt = cert("leaf.crt"), key = cert("leaf.key");
  hssl_ctx_opt_t opt;
  opt.endpoint = HSSL_SERVER;
  opt.verify_peer = HSSL_VERIFY_NONE;
  opt.crt_file = crt.c_str();
  opt.key_file = key.c_str();
  return hssl_ctx_new(&opt);
}

namespace {

void make_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // Changed only after connect, so that connect itself reports success or refusal instead of
  // returning while still in progress.
  make_nonblocking(fd);
  return fd;
}

int listen_loopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 16);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int accept_one(int listen_fd, int timeout_ms) {
  pollfd p{listen_fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return -1;
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) make_nonblocking(fd);
  return fd;
}

int drive_handshake(hssl_t ssl, int fd, bool client, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const int r = client ? hssl_connect(ssl) : hssl_accept(ssl);
    if (r != HSSL_WANT_READ && r != HSSL_WANT_WRITE) return r;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return HSSL_ERROR;
    pollfd p{fd, static_cast<short>(r == HSSL_WANT_READ ? POLLIN : POLLOUT), 0};
    // The result is not needed: after a time-out the loop tries one more step, and if that still
    // wants the socket, the spent deadline ends it with HSSL_ERROR.
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

}  // namespace net_testing
