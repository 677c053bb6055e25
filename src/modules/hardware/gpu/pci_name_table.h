#pragma once

// Vendor and device names from the installed PCI id list (pci.ids) through libpci. The list is
// read once per thread on first use and kept until the thread ends; nothing is asked of the
// network or of udev's hardware database, and an id the list does not know gives empty text.
#include <cstdint>
#include <string>

struct pci_access;

namespace monitor {

class PciNameTable {
 public:
  static PciNameTable& for_thread();
  ~PciNameTable();
  PciNameTable(const PciNameTable&) = delete;
  PciNameTable& operator=(const PciNameTable&) = delete;

  std::string vendor(uint32_t vendor_id);
  std::string device(uint32_t vendor_id, uint32_t device_id);

 private:
  PciNameTable();
  ::pci_access* access_ = nullptr;
};

}  // namespace monitor
