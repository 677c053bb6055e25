/*
 * Drives windows by running xdotool once per question or action and repeating until the wanted
 * state is seen. The waiting methods go through `until`, which also gives up when gone_ holds.
 * Focus and activation are confirmed by a second query, not by the exit status alone.
 */
#include "support/xdotool_driver.h"

#include <chrono>
#include <thread>

#include "support/eventually.h"
#include "support/subprocess.h"

namespace testing_support {

namespace {

// Output "123\n456\n" gives "123"; text without a space or newline comes back whole.
std::string first_word(const std::string& text) { return text.substr(0, text.find_first_of(" \n")); }

std::string xdotool_out(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return first_word(run_process(argv).out);
}

}  // namespace

bool XdotoolDriver::run(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv).exit_code == 0;
}

bool XdotoolDriver::until(const std::function<bool()>& ready) const {
  bool held = false;
  // `held` is kept apart because the wait also ends when gone_ holds, which is no success. ready
  // is asked first, so it wins when both hold.
  eventually([&] { return (held = ready()) || gone_(); });
  return held;
}

std::string XdotoolDriver::visible_window(const std::vector<std::string>& search) const {
  std::vector<std::string> args{"search", "--onlyvisible"};
  args.insert(args.end(), search.begin(), search.end());
  std::string window;
  until([&] { return !(window = xdotool_out(args)).empty(); });
  return window;
}

bool XdotoolDriver::focus(const std::string& window) const {
  return until([&] { return run({"windowfocus", window}) && xdotool_out({"getwindowfocus"}) == window; });
}

bool XdotoolDriver::activate(const std::string& window) const {
  return until([&] { return run({"windowactivate", window}) && xdotool_out({"getactivewindow"}) == window; });
}

bool XdotoolDriver::press_until(const std::string& key, const std::function<bool()>& closed) const {
  return until([&] {
    // Asked before each press, so that no key is sent once the condition holds; it might land in
    // whatever has the focus next.
    if (closed()) return true;
    run({"key", key});
    // A moment for the press to be taken before asking again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return closed();
  });
}

}  // namespace testing_support
