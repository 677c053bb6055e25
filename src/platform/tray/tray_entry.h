#pragma once

// The menu entries a tray shows: buttons, labels, separators, submenus and toggles. They
// are always held by shared pointers; the tray tells the kinds apart by dynamic type.
// Changing a shown entry's flags asks its tray to rebuild the menu.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Tray {

class BaseTray;

class TrayEntry {
 public:
  explicit TrayEntry(std::string text = {}) : text_(std::move(text)) {}
  virtual ~TrayEntry() = default;
  TrayEntry(const TrayEntry&) = delete;
  TrayEntry& operator=(const TrayEntry&) = delete;

  const std::string& text() const { return text_; }
  const std::string& accelerator() const { return accelerator_; }
  bool disabled() const { return disabled_; }
  bool is_default() const { return default_; }
  BaseTray* parent() const { return parent_; }

  void set_accelerator(std::string accelerator);
  void set_disabled(bool disabled);
  void set_default(bool is_default);
  void set_parent(BaseTray* parent) { parent_ = parent; }

 protected:
  void rebuild_parent();

 private:
  std::string text_;
  std::string accelerator_;
  bool disabled_ = false;
  bool default_ = false;
  BaseTray* parent_ = nullptr;
};

using Entries = std::vector<std::shared_ptr<TrayEntry>>;

// Sets the parent of every entry, and of every entry nested in submenus at any depth.
void attach_entries(const Entries& entries, BaseTray* parent);

class Button : public TrayEntry {
 public:
  Button(std::string text, std::function<void()> callback) : TrayEntry(std::move(text)), callback(std::move(callback)) {}
  std::function<void()> callback;
};

// Never chosen: always shown greyed.
class Label : public TrayEntry {
 public:
  using TrayEntry::TrayEntry;
};

class Separator : public TrayEntry {
 public:
  Separator() = default;
};

class Submenu : public TrayEntry {
 public:
  using TrayEntry::TrayEntry;
  const Entries& children() const { return children_; }
  // Replaces the children and attaches them to this submenu's tray.
  void set_children(Entries children);

 private:
  Entries children_;
};

// Choosing it inverts `checked` and calls the callback with the new value; the callback
// is never empty.
class Toggle : public TrayEntry {
 public:
  Toggle(std::string text, bool checked, std::function<void(bool)> callback)
      : TrayEntry(std::move(text)), checked(checked), callback(std::move(callback)) {}
  bool checked;
  std::function<void(bool)> callback;
};

}  // namespace Tray
