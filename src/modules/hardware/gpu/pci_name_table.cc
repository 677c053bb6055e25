/*
 * Looks up PCI vendor and device names through a libpci handle that each thread owns, so lookups
 * need no lock. Both lookups return empty text when the handle could not be allocated or the id is
 * unknown.
 */
#include "modules/hardware/gpu/pci_name_table.h"

extern "C" {
#include <pci/pci.h>
}

#include "platform/sysinfo/sysinfo_text.h"

namespace monitor {
namespace {

// A list that cannot be read or parsed only leaves names empty: no message on stderr.
void quiet(char*, ...) {}

// Without PCI_LOOKUP_NO_NUMBERS libpci would format an unknown id as a number, which callers could
// mistake for a name; with it the lookup returns null.
constexpr int kLocalOnly = PCI_LOOKUP_NO_NUMBERS | PCI_LOOKUP_NO_HWDB;

}  // namespace

PciNameTable& PciNameTable::for_thread() {
  thread_local PciNameTable table;
  return table;
}

PciNameTable::PciNameTable() {
  access_ = pci_alloc();
  // Installed before any lookup, because the first one loads the list and could already report a
  // problem.
  if (access_) access_->warning = quiet;
}

PciNameTable::~PciNameTable() {
  if (access_) pci_cleanup(access_);
}

std::string PciNameTable::vendor(uint32_t vendor_id) {
  if (!access_) return {};
  char buffer[256];
  const char* name = pci_lookup_name(access_, buffer, sizeof buffer, PCI_LOOKUP_VENDOR | kLocalOnly,
                                     static_cast<int>(vendor_id));
  return name ? sysinfo::clean_text(name) : std::string();
}

// Device ids are unique only within one vendor, so both numbers are needed.
std::string PciNameTable::device(uint32_t vendor_id, uint32_t device_id) {
  if (!access_) return {};
  char buffer[256];
  const char* name = pci_lookup_name(access_, buffer, sizeof buffer, PCI_LOOKUP_DEVICE | kLocalOnly,
                                     static_cast<int>(vendor_id), static_cast<int>(device_id));
  return name ? sysinfo::clean_text(name) : std::string();
}

}  // namespace monitor
