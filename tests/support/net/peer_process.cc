/*
 * Starts peer programs for network tests and reads what they print. One constructor spawns the
 * peer with its standard output on a pipe; the other builds on it and returns only once a non-zero
 * port is known, read through read_line or seen to accept connections. read_line keeps surplus
 * bytes in pending_ between calls. stop sets pid_ to -1, so the destructor can follow an earlier
 * stop without signalling again.
 */
#include "support/net/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "support/eventually.h"

extern char** environ;

namespace net_testing {

namespace {

bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on descriptor 1 does not carry close-on-exec, while the pipe's own descriptors do and
  // so vanish in the peer.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the test's write end closed, a read returns 0 once the peer's side is gone; left open, an
  // ended peer would look merely silent until the time-out.
  close(fds[1]);
  out_fd_ = fds[0];
  if (rc != 0) {
    pid_ = -1;
    // The destructor does not run for a constructor that throws here, so the pipe has to be closed
    // by hand.
    close(out_fd_);
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

// Once the delegated constructor has finished, a throw from this body does run the destructor,
// which ends the peer and closes the pipe.
PeerProcess::PeerProcess(const std::vector<std::string>& argv, bool reads_port, int given_port)
    : PeerProcess(argv) {
  port = given_port;
  if (reads_port) {
    const std::string line = read_line();
    port = line.empty() ? 0 : std::stoi(line);
  } else if (!testing_support::eventually([&] { return accepts(port); })) {
    port = 0;
  }
  if (port == 0) throw std::runtime_error(argv[0] + " did not start");
}

PeerProcess::~PeerProcess() {
  stop();
  if (out_fd_ >= 0) close(out_fd_);
}

void PeerProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string PeerProcess::read_line(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
      // One read may bring several lines or part of one: after "4711\nrea" this returns "4711" and
      // leaves "rea" for the next call.
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buf[256];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return "";
    pending_.append(buf, static_cast<size_t>(n));
  }
}

int free_port(int type) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // Binding to port 0 lets the kernel pick, and getsockname then tells which port it was.
  sockaddr_in address = loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace net_testing
