#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "modules/desktop/clipboard_module.h"
#include "support/eventually.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "x11_test_support.h"

// The clipboard module in a fresh engine on this test's display, with xclip as the other
// application.
namespace clipboard_testing {

using namespace std::chrono_literals;
using testing_support::TempDir;

// Runs a shell line on this test's display; answers its standard output.
inline std::string sh(const std::string& line, const std::string& input = "") {
  return testing_support::run_process({"/bin/sh", "-c", line}, {}, input).out;
}

// Puts `bytes` on the clipboard as `target` through xclip, which then owns it.
// xclip takes the selection after it went to the background: wait until the selection gives
// the file's bytes as `target` (the owner before it, this process say, may offer that target too).
inline void xclip_in(const std::string& target, const std::string& file) {
  sh("xclip -selection clipboard -t '" + target + "' -i '" + file + "' >/dev/null 2>&1");
  const std::string given = "xclip -selection clipboard -t '" + target + "' -o 2>/dev/null | cmp -s - '" + file + "'";
  if (!testing_support::eventually([&] { return sh(given + " && echo given") == "given\n"; })) {
    ADD_FAILURE() << "xclip never offered " << target;
  }
}
inline std::string xclip_out(const std::string& target) {
  return sh("xclip -selection clipboard -t '" + target + "' -o 2>/dev/null");
}

inline std::string js_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  return out + "\"";
}

struct Clipboard {
  engine_testing::Engine e;
  TempDir dir;
  Clipboard() {
    install_clipboard_module(e.context);
    EXPECT_EQ(e.run_module("import * as clipboard from 'clipboard'; globalThis.clipboard = clipboard;"), "ok");
  }
  ~Clipboard() { clear_clipboard_callbacks(); }
  std::string run(const std::string& code) { return e.run(code); }
  std::string file(const std::string& name) { return (dir / name).string(); }
};

// A window manager on this test's display, waited for until it announces itself. One that
// ended before it did is started again, its exit status shown.
struct WindowManager {
  std::unique_ptr<x11_testing::Peer> openbox;
  WindowManager() {
    // On a loaded machine openbox can take many seconds to start.
    const bool announced = testing_support::eventually([&] {
      int status = 0;
      if (openbox && !openbox->running(&status)) {
        std::cerr << "openbox ended before it announced itself (wait status " << status << "); starting it again\n";
        openbox.reset();
      }
      if (!openbox) openbox = std::make_unique<x11_testing::Peer>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"});
      return sh("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
    });
    if (!announced) ADD_FAILURE() << "openbox never started";
  }
  ~WindowManager() {
    if (openbox) openbox->terminate();
  }
};

}  // namespace clipboard_testing
