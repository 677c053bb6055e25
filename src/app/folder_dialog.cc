#include "app/folder_dialog.h"

#include <gtk/gtk.h>

#include <stdexcept>

namespace {

[[noreturn]] void fail(const char* step) {
  throw std::runtime_error(std::string("dialog.openDirectory: ") + step + " failed");
}

// The active top-level window of this process, so the chooser stays above it.
GtkWindow* active_window() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* active = nullptr;
  for (GList* it = toplevels; it; it = it->next) {
    GtkWindow* window = GTK_WINDOW(it->data);
    if (gtk_window_is_active(window)) {
      active = window;
      break;
    }
  }
  g_list_free(toplevels);
  return active;
}

// Destroys the dialog however pick_folder leaves, and sends that to the display server
// at once, so the dialog is gone from the screen even before the caller's loop turns.
struct DialogGuard {
  GtkWidget* dialog;
  ~DialogGuard() {
    gtk_widget_destroy(dialog);
    gdk_display_flush(gdk_display_get_default());
  }
};

}  // namespace

std::optional<std::string> pick_folder(const FolderPickerOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) fail("gtk_init_check");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      options.title.empty() ? nullptr : options.title.c_str(), active_window(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
      "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  if (!dialog) fail("gtk_file_chooser_dialog_new");
  DialogGuard guard{dialog};
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  if (!options.initial_folder.empty()) {
    const char* folder = options.initial_folder.c_str();
    if (!g_path_is_absolute(folder) || !g_file_test(folder, G_FILE_TEST_IS_DIR) ||
        !gtk_file_chooser_set_current_folder(chooser, folder))
      fail("gtk_file_chooser_set_current_folder");
  }
  if (gtk_dialog_run(GTK_DIALOG(dialog)) != GTK_RESPONSE_ACCEPT) return std::nullopt;
  gchar* filename = gtk_file_chooser_get_filename(chooser);
  if (!filename) fail("gtk_file_chooser_get_filename");
  std::string path(filename);
  g_free(filename);
  return path;
}
