/*
 * Turns the tray's entry tree into the item tree served on the bus and fills the map that leads
 * from a command id back to its entry. Both id counters run by reference through the recursion, so
 * numbering continues across submenus instead of restarting in each.
 */
#include "platform/tray/native_menu.h"

#include <glib.h>

namespace Tray {

std::string valid_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out = fixed;
  g_free(fixed);
  return out;
}

std::string menu_item_text(const TrayEntry& entry) {
  std::string text;
  text.reserve(entry.text().size() + entry.accelerator().size() + 1);
  for (char c : valid_utf8(entry.text())) {
    text += c;
    // "save_as" becomes "save__as".
    if (c == '_') text += '_';
  }
  if (!entry.accelerator().empty()) {
    text += '\t';
    text += valid_utf8(entry.accelerator());
  }
  return text;
}

void build_menu_items(std::vector<MenuItem>& out, const Entries& entries, int32_t& last_command_id,
                      int32_t& last_separator_id, CommandMap& commands) {
  for (const auto& entry : entries) {
    MenuItem item;
    if (dynamic_cast<const Separator*>(entry.get())) {
      item.kind = MenuItem::Kind::Separator;
      // The counter is raised first, so the first separator gets 0x40000001.
      item.id = kFirstSeparatorId + ++last_separator_id;
      out.push_back(std::move(item));
      continue;
    }
    item.label = menu_item_text(*entry);
    // The id is taken before the recursion: an item, a submenu of two and another item get 1, 2,
    // (3, 4) and 5.
    item.id = ++last_command_id;
    commands[static_cast<uint32_t>(item.id)] = entry;
    // A label is served as disabled whatever its own flag says.
    item.enabled = !entry->disabled() && !dynamic_cast<const Label*>(entry.get());
    item.is_default = entry->is_default();
    if (const auto* toggle = dynamic_cast<const Toggle*>(entry.get())) {
      item.toggle = true;
      item.checked = toggle->checked;
    }
    if (const auto* submenu = dynamic_cast<const Submenu*>(entry.get())) {
      item.kind = MenuItem::Kind::Submenu;
      build_menu_items(item.children, submenu->children(), last_command_id, last_separator_id, commands);
    }
    out.push_back(std::move(item));
  }
}

// The pointer leads into `items` and dies when that tree is replaced.
const MenuItem* find_menu_item(const std::vector<MenuItem>& items, int32_t id) {
  for (const MenuItem& item : items) {
    if (item.id == id) return &item;
    if (const MenuItem* found = find_menu_item(item.children, id)) return found;
  }
  return nullptr;
}

}  // namespace Tray
