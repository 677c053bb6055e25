/*
 * Runs a helper program as a child process with pipes on its standard input and output, and gives
 * the X11 tests small wrappers for key, window and keyboard map work. The child's output collects
 * in one buffer, from which wait_line takes whole lines and raw_presses_until builds its list of
 * keycodes. Closing the input pipe tells the child to end, and running() both polls and reaps it.
 */
#include "x11_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/x11/x11_connection.h"
#include "support/subprocess.h"
#include "support/xdotool_driver.h"

namespace x11_testing {

Peer::Peer(const std::vector<std::string>& argv) {
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps a later child from inheriting in_, which would hold this child's input
  // open after the destructor closes it. dup2 clears the flag on the copies at 0 and 1.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) std::abort();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
}

Peer::~Peer() {
  close(in_);
  // At most 200 waits of 10 ms, so about two seconds to end by itself before SIGKILL.
  for (int i = 0; i < 200 && running(); ++i) usleep(10000);
  if (running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  close(out_);
}

bool Peer::running(int* status) {
  // A reaped pid may be reused by the system, so it is dropped here and no later kill can reach
  // it.
  if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) != 0) pid_ = -1;
  if (status) *status = status_;
  return pid_ > 0;
}

std::string Peer::wait_line(const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
      const std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      // Lines without the prefix are discarded, so waits must follow the order of the output.
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "<timeout>";
    pollfd fd{out_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    // End of output reads as a timeout too, without waiting for the deadline.
    if (n <= 0) return "<timeout>";
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::vector<int> raw_presses_until(Peer& peer, int last) {
  std::vector<int> seen;
  for (;;) {
    const std::string line = peer.wait_line("raw ");
    if (line == "<timeout>") return {};
    seen.push_back(std::stoi(line));
    if (seen.back() == last) return seen;
  }
}

int keycode_of(uint32_t virtual_key) {
  int error = 0;
  auto x = platform::x11::X11Connection::open(error);
  return x ? x->keyboard_map().keycode_for_virtual_key(virtual_key) : -1;
}

bool Peer::send(const std::string& line) {
  const std::string text = line + "\n";
  return write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void Peer::terminate() {
  if (running()) kill(pid_, SIGTERM);
}

std::string peer_path() { return testing_support::build_path("tests/platform/x11/x11_peer"); }

bool xdotool(const std::vector<std::string>& args) { return testing_support::XdotoolDriver::run(args); }

bool set_active_window(const std::string& window) {
  return testing_support::run_process({"/usr/bin/xprop", "-root", "-f", "_NET_ACTIVE_WINDOW", "32x", "-set",
                                       "_NET_ACTIVE_WINDOW", window})
             .exit_code == 0;
}

}  // namespace x11_testing
