/*
 * Setters on menu entries store the new value first, then ask the attached tray, if any, to
 * rebuild its menu.
 */
#include "platform/tray/tray_entry.h"

#include "platform/tray/base_tray.h"

namespace Tray {

void TrayEntry::rebuild_parent() {
  if (parent_) parent_->rebuild_menu();
}

void TrayEntry::set_accelerator(std::string accelerator) {
  accelerator_ = std::move(accelerator);
  rebuild_parent();
}

void TrayEntry::set_disabled(bool disabled) {
  disabled_ = disabled;
  rebuild_parent();
}

void TrayEntry::set_default(bool is_default) {
  default_ = is_default;
  rebuild_parent();
}

void attach_entries(const Entries& entries, BaseTray* parent) {
  for (const auto& entry : entries) {
    entry->set_parent(parent);
    // Nested entries need the same tray, or their own changes would not trigger a rebuild.
    if (auto* submenu = dynamic_cast<Submenu*>(entry.get())) attach_entries(submenu->children(), parent);
  }
}

void Submenu::set_children(Entries children) {
  children_ = std::move(children);
  // While this submenu is unattached, children get null here and receive the tray once
  // attach_entries reaches the submenu.
  attach_entries(children_, parent());
  rebuild_parent();
}

}  // namespace Tray
