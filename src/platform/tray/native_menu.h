#pragma once

// The menu a tray really shows, as the menu bus object serves it: built from the entry
// tree with command ids handed out depth-first from 1 (a submenu before its children),
// labels in the form the menu protocol draws them.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/tray/tray_entry.h"

namespace Tray {

struct MenuItem {
  enum class Kind { Separator, Item, Submenu };
  Kind kind = Kind::Item;
  int32_t id = 0;
  // The protocol's label: "_" doubled (it marks mnemonics there), then a tab and the
  // accelerator when there is one.
  std::string label;
  bool enabled = true;
  bool toggle = false;
  bool checked = false;
  bool is_default = false;  // no protocol property: kept for inspection only
  std::vector<MenuItem> children;
};

using CommandMap = std::unordered_map<uint32_t, std::shared_ptr<TrayEntry>>;

// Separators take no command id; they are numbered from here so the bus still has an
// id for each of them.
constexpr int32_t kFirstSeparatorId = 0x40000000;

std::string menu_item_text(const TrayEntry& entry);

// `text` as the bus can carry it: invalid UTF-8 (a script string with a lone surrogate)
// becomes U+FFFD instead of a message the bus library refuses.
std::string valid_utf8(const std::string& text);

// Appends the items for `entries`; `last_command_id` and `commands` carry across levels.
void build_menu_items(std::vector<MenuItem>& out, const Entries& entries, int32_t& last_command_id,
                      int32_t& last_separator_id, CommandMap& commands);

// The item of `id` at any depth, or null.
const MenuItem* find_menu_item(const std::vector<MenuItem>& items, int32_t id);

}  // namespace Tray
