// The folder picker behind dialog.openDirectory, on a real X server (Xvfb) and driven the
// way a user drives it: keys sent with xdotool while the modal dialog runs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/folder_dialog.h"
#include "app/platform_services.h"
#include "app_test_helpers.h"
#include "common/plim_manifest.h"
#include "support/temp_dir.h"
#include "support/xdotool_driver.h"

namespace fs = std::filesystem;
using app_testing::Child;
using app_testing::ScopedEnv;

namespace {

class FolderDialogOnXvfb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // -displayfd picks a free display and reports its number, so parallel runs never race.
    xvfb = new Child({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
    const std::string display = xvfb->read_line();
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // Open on a folder rather than on the recently used list (the toolkit's default), as a
    // user who browses does: the list view takes no typed path.
    GSettings* chooser_settings = g_settings_new("org.gtk.Settings.FileChooser");
    g_settings_set_string(chooser_settings, "startup-mode", "cwd");
    g_object_unref(chooser_settings);
  }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }

  // Runs the request through the platform commands while xdotool acts on the dialog: once
  // the dialog has the focus, each step as a run of its own (xdotool's "type" takes every
  // word after it as text), then, with `until_closed`, Return until the dialog is gone.
  // Every wait of the keys' thread ends when the dialog does, however it ends.
  std::string answer_with_keys(const std::vector<std::vector<std::string>>& steps, bool until_closed = false) {
    PlimManifest manifest;
    PlimPlatformServices services(manifest);
    std::string answer = "no answer";
    EXPECT_TRUE(services.handle_async_command("dialog.openDirectory", nlohmann::json::object(),
                                              [&](core::bridge::InvokeResult r) {
                                                answer = r.ok ? r.result : r.code + ": " + r.message;
                                              }));
    std::atomic<bool> closed = false;
    std::string driver_failure;
    std::thread driver([&] {
      const testing_support::XdotoolDriver keys([&] { return closed.load(); });
      const std::string dialog = keys.visible_window({"--classname", "folder_dialog_tests"});
      if (dialog.empty() || !keys.focus(dialog)) {
        driver_failure = "the dialog never had the focus";
        return;
      }
      for (const std::vector<std::string>& step : steps) {
        if (!keys.run(step)) {
          driver_failure = "xdotool " + step.front() + " failed";
          return;
        }
      }
      // Return first takes the entry's inline completion, then enters the typed folder,
      // then chooses it; how many presses that takes depends on how far the chooser has
      // read the folders.
      if (until_closed) keys.press_until("Return", [&] { return closed.load(); });
    });
    // A dialog the keys never close is closed after a while, so a failure cannot hang the
    // suite; on a busy machine the chooser may take many seconds to read the folders.
    bool guard_fired = false;
    const guint guard = g_timeout_add_seconds(120, close_dialogs, &guard_fired);
    services.pump_ui();
    closed = true;
    if (!guard_fired) g_source_remove(guard);
    driver.join();
    EXPECT_EQ(driver_failure, "");
    EXPECT_FALSE(guard_fired) << "the keys never closed the dialog";
    return answer;
  }

  static gboolean close_dialogs(gpointer fired) {
    *static_cast<bool*>(fired) = true;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it; it = it->next)
      if (GTK_IS_DIALOG(it->data)) gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_CANCEL);
    g_list_free(toplevels);
    return G_SOURCE_REMOVE;
  }

  static Child* xvfb;
};

Child* FolderDialogOnXvfb::xvfb = nullptr;

TEST_F(FolderDialogOnXvfb, EscapeCancels) {
  EXPECT_EQ(answer_with_keys({{"key", "Escape"}}), "{\"cancelled\":true,\"path\":null}");
}

TEST_F(FolderDialogOnXvfb, TypedPathIsChosen) {
  testing_support::TempDir dir;
  const fs::path chosen = dir / "chosen-folder";
  fs::create_directory(chosen);
  EXPECT_EQ(answer_with_keys({{"key", "ctrl+l"}, {"type", "--delay", "20", chosen.string()}}, true),
            "{\"cancelled\":false,\"path\":\"" + chosen.string() + "\"}");
}

TEST_F(FolderDialogOnXvfb, InitialFolderThatIsNoFolderRaises) {
  try {
    pick_folder({"Pick", "/no/such/folder"});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "dialog.openDirectory: gtk_file_chooser_set_current_folder failed");
  }
}

}  // namespace
