#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace x11_testing {

// A helper process whose standard output is read line by line.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& argv);
  ~Peer();  // closes its input and waits for it
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The next line that starts with `prefix` (without the prefix), or "<timeout>". The time
  // limit only ends a wait for a line that never comes.
  std::string wait_line(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Writes `line` and a line feed to its standard input.
  bool send(const std::string& line);
  // Asks it to end (SIGTERM); the destructor still waits for it.
  void terminate();
  // Whether it is still running; once it ended, its wait status is kept in `status`.
  bool running(int* status = nullptr);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;  // valid once pid_ is -1 after a start
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// The keycodes of the raw key presses an x11_peer reports, up to and including the first
// `last` (empty when it does not come). A key the test presses after the keys under test
// serves as `last`: what the peer saw before it is all it will ever see of them.
std::vector<int> raw_presses_until(Peer& peer, int last);
// The keycode the display's keyboard map gives a virtual key, or -1 without a display.
int keycode_of(uint32_t virtual_key);

// The build's x11_peer program.
std::string peer_path();
// Runs xdotool with the arguments on $DISPLAY and waits for it; true on exit status 0.
bool xdotool(const std::vector<std::string>& args);
// Sets the root window's _NET_ACTIVE_WINDOW to `window` with xprop.
bool set_active_window(const std::string& window);

}  // namespace x11_testing
