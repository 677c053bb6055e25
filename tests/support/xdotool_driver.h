#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// A user's hands on the display in $DISPLAY, through xdotool. Each wait ends once what it
// waits for holds, once `gone` holds (the window it waits on has closed, say), or after a
// minute; none relies on xdotool's own --sync waits, which either never end or give up
// after a fixed number of tries and report success.
class XdotoolDriver {
 public:
  explicit XdotoolDriver(std::function<bool()> gone = [] { return false; }) : gone_(std::move(gone)) {}

  // Runs xdotool with `args`; true on exit status 0.
  static bool run(const std::vector<std::string>& args);

  // The first visible window `xdotool search --onlyvisible <search>` names; empty when
  // none shows.
  std::string visible_window(const std::vector<std::string>& search) const;
  // Gives `window` the input focus until the server reports it there (a window that is
  // mapped but not yet viewable refuses the focus at first).
  bool focus(const std::string& window) const;
  // Asks the window manager to activate `window` until it names it the active window.
  bool activate(const std::string& window) const;
  // Presses `key` until `closed` holds; false when it never does.
  bool press_until(const std::string& key, const std::function<bool()>& closed) const;

 private:
  bool until(const std::function<bool()>& ready) const;
  std::function<bool()> gone_;
};

}  // namespace testing_support
