/*
 * Stores and attaches entries before the subclass rebuilds its menu from them.
 */
#include "platform/tray/base_tray.h"

namespace Tray {

bool BaseTray::set_icon(IconHandle) { return false; }

void BaseTray::set_entries(Entries entries) {
  entries_ = std::move(entries);
  attach_entries(entries_, this);
  rebuild_menu();
}

}  // namespace Tray
