#pragma once

#include <optional>
#include <string>

struct FolderPickerOptions {
  std::string title;           // empty keeps the toolkit's own title
  std::string initial_folder;  // empty lets the toolkit choose
};

// Shows the modal folder chooser and returns the chosen folder's absolute path; no value
// when the user cancels. Every other failure raises std::runtime_error naming the step
// ("dialog.openDirectory: <step> failed"). Must run on the GTK (UI) thread; initialises
// GTK when nobody has yet.
std::optional<std::string> pick_folder(const FolderPickerOptions& options);
