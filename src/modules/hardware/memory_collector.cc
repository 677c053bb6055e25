/*
 * Gathers memory modules from the SMBIOS table and system-wide figures from /proc/meminfo, both
 * read through the SysinfoSource passed in. collect_memory_modules turns each parsed device into a
 * record, and decode_jedec_vendor replaces a hex maker code by a name from jedec_vendor_table. An
 * unreadable SMBIOS table gives an empty list, an unreadable meminfo gives -1. Nothing is kept
 * between calls.
 */
#include "modules/hardware/memory_collector.h"

#include <algorithm>
#include <optional>

#include "platform/sysinfo/smbios_table.h"
#include "platform/sysinfo/sysinfo_text.h"

namespace hwinfo {

// Rows must stay in ascending key order, because decode_jedec_vendor searches them by halves and a
// misplaced row can hide others. A key is bank * 256 plus the 7-bit id: 0x0118 is bank 1, id 0x18.
// The array size has to change with the row count, as unfilled rows at the end would have key 0
// and break the order.
const std::array<JedecVendor, 155> jedec_vendor_table = {{
    {0x0001, "AMD"},
    {0x0004, "Fujitsu"},
    {0x0005, "GTE"},
    {0x0009, "Intel"},
    {0x000E, "Freescale"},
    {0x0010, "NEC"},
    {0x0017, "Texas Instruments"},
    {0x0018, "Kioxia (Toshiba)"},
    {0x0020, "STMicroelectronics"},
    {0x0024, "IBM"},
    {0x0029, "Microchip"},
    {0x002C, "Micron"},
    {0x002D, "SK Hynix"},
    {0x0040, "MOSEL"},
    {0x0041, "Infineon"},
    {0x0042, "Macronix"},
    {0x0048, "Apple"},
    {0x004E, "Samsung"},
    {0x005A, "Winbond"},
    {0x0060, "LG Semi"},
    {0x0062, "Sanyo"},
    {0x0114, "Smart Modular"},
    {0x0118, "Kingston"},
    {0x013A, "PNY"},
    {0x0140, "Viking"},
    {0x0142, "Flextronics"},
    {0x0145, "Micron CMS"},
    {0x014F, "Transcend"},
    {0x015A, "Dane-Elec"},
    {0x0161, "Wintec"},
    {0x0179, "Acbel"},
    {0x017A, "Apacer"},
    {0x017C, "FOXCONN"},
    {0x021E, "Corsair"},
    {0x022A, "Kentron"},
    {0x022F, "Siemens AG"},
    {0x0235, "SpecTek"},
    {0x027E, "Elpida"},
    {0x030B, "Nanya"},
    {0x030F, "ATI"},
    {0x0313, "GEIL"},
    {0x0314, "Mushkin"},
    {0x0316, "Netlist"},
    {0x0325, "Kingmax"},
    {0x0334, "Tekmos"},
    {0x0356, "Jade Star"},
    {0x0358, "takeMS"},
    {0x035A, "Swissbit"},
    {0x036B, "NVIDIA"},
    {0x0379, "Utron"},
    {0x0416, "Positivo"},
    {0x0426, "MediaTek"},
    {0x0430, "OCZ"},
    {0x0443, "Ramaxel"},
    {0x044A, "Excel"},
    {0x044B, "A-DATA"},
    {0x044D, "G.Skill"},
    {0x044E, "Quanta"},
    {0x0455, "Microsoft"},
    {0x0456, "Open-Silicon"},
    {0x0467, "Gigaram"},
    {0x046F, "Team Group"},
    {0x0471, "Toshiba"},
    {0x0476, "Thomson SC"},
    {0x0502, "Patriot"},
    {0x0506, "CompuRAM"},
    {0x0510, "Gigaram"},
    {0x0517, "COS Memory"},
    {0x051B, "Crucial"},
    {0x052B, "Acbel"},
    {0x053E, "PQI"},
    {0x0546, "MSI"},
    {0x0551, "Qimonda"},
    {0x0556, "Chaintech"},
    {0x0557, "AENEON"},
    {0x055C, "Hexon"},
    {0x0562, "Goldenmars"},
    {0x0563, "Kreton"},
    {0x0567, "Spansion"},
    {0x0578, "ASRock"},
    {0x0616, "Avexir"},
    {0x061D, "Rambus"},
    {0x0634, "Super Talent"},
    {0x0641, "ASint"},
    {0x0642, "Ramtron"},
    {0x0648, "GigaDevice"},
    {0x064B, "Northrop Grumman"},
    {0x0651, "Kinglife"},
    {0x0653, "Silicon Power"},
    {0x065D, "SandForce"},
    {0x065E, "Lexar Media"},
    {0x0661, "Smartek"},
    {0x0669, "SanMax"},
    {0x066B, "TwinMOS"},
    {0x0671, "InnoDisk"},
    {0x0703, "Strontium"},
    {0x0710, "King Tiger"},
    {0x0725, "Ramos"},
    {0x072E, "Topower"},
    {0x0732, "Ritek"},
    {0x075D, "Wilk Elektronik"},
    {0x0763, "OCMEMORY"},
    {0x0768, "KingboMars"},
    {0x076A, "Transcend"},
    {0x076F, "Zentel"},
    {0x0772, "LITE-ON"},
    {0x0812, "Galaxy"},
    {0x0813, "Gloway"},
    {0x0818, "KLEVV"},
    {0x0826, "Google"},
    {0x082A, "Keysight"},
    {0x0833, "Memorysolution"},
    {0x0848, "Lenovo"},
    {0x0850, "Heoriady"},
    {0x0858, "HGST"},
    {0x0859, "EVGA"},
    {0x085D, "Foxtronn"},
    {0x0875, "JUHOR"},
    {0x0879, "Realtek"},
    {0x0902, "VMware"},
    {0x0903, "HPE"},
    {0x091B, "YMTC"},
    {0x091E, "Allwinner"},
    {0x0924, "RamCENTER"},
    {0x0942, "Kllisre"},
    {0x0972, "GIGABYTE"},
    {0x0977, "Netac"},
    {0x0978, "PCCOOLER"},
    {0x0A02, "KingSpec"},
    {0x0A11, "CXMT"},
    {0x0A2D, "PUSKILL"},
    {0x0A42, "Thermaltake"},
    {0x0A45, "Chun Well"},
    {0x0A55, "Facebook"},
    {0x0A69, "Fraunhofer IIS"},
    {0x0A6B, "Acer"},
    {0x0A76, "Lexar"},
    {0x0B12, "Kingbank"},
    {0x0B19, "Allegro"},
    {0x0B58, "SOYO"},
    {0x0B5C, "ASUS"},
    {0x0C10, "Reliance Memory"},
    {0x0C12, "Espressif"},
    {0x0C17, "LDLC"},
    {0x0C26, "Timetec"},
    {0x0C34, "Amazon"},
    {0x0C57, "ROG"},
    {0x0C5D, "OLOy"},
    {0x0C61, "Rochester"},
    {0x0C63, "Star Memory"},
    {0x0C64, "Agile Memory"},
    {0x0E51, "Xiaoli AI"},
    {0x0E58, "Trium Elek."},
    {0x0F33, "Xllbyte"},
    {0x0F37, "SSTC"},
}};

namespace {

// Returns -1 for a character that is no hex digit, so callers need only test the sign.
int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// The "<key>: <n> kB" line of /proc/meminfo in bytes.
int64_t meminfo_bytes(const sysinfo::SysinfoSource& source, const std::string& key) {
  const auto text = source.read_file("proc/meminfo");
  // A missing file and a missing key both give -1, which keeps 0 free as a real reading.
  if (!text) return -1;
  const std::string prefix = key + ":";
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    // The last line may lack a newline; it then ends with the text.
    if (end == std::string::npos) end = text->size();
    // Matching at the line start with the colon included keeps a key from matching a longer name
    // that merely begins with it.
    if (text->compare(start, prefix.size(), prefix) == 0) {
      // The parser gets the rest of the line, blanks and unit included. The shift turns units of
      // 1024 bytes into bytes: 16384 kB becomes 16777216.
      return sysinfo::parse_int64(std::string_view(*text).substr(start + prefix.size(), end - start - prefix.size()))
             << 10;
    }
    start = end + 1;
  }
  return -1;
}

}  // namespace

// Reads the text as hex byte pairs, counts the 0x7F bytes as banks and looks up the first real id.
// "80CE" skips 0x80 and masks 0xCE to 0x4E, Samsung; "7F98" is bank 1 with id 0x18, key 0x0118,
// Kingston. Whatever cannot be decoded comes back unchanged.
std::string decode_jedec_vendor(const std::string& manufacturer) {
  if (manufacturer.size() < 2) return manufacturer;
  std::vector<uint8_t> bytes;
  // An odd last digit is left out, and at most 32 bytes, or 64 characters, are examined.
  for (size_t i = 0; i + 1 < manufacturer.size() && bytes.size() < 32; i += 2) {
    const int high = hex_value(manufacturer[i]);
    const int low = hex_value(manufacturer[i + 1]);
    // One non-hex character marks the text as a plain name: "Samsung" fails at its first letter
    // and is returned whole.
    if (high < 0 || low < 0) return manufacturer;
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  int bank = 0;
  for (uint8_t byte : bytes) {
    // The top bit of a JEDEC id byte is parity, so it is masked off before comparing.
    const uint8_t id = byte & 0x7F;
    // Skips filler: 0x00 and 0x80 both have id 0. 0xFF must be caught here, since it masks to 0x7F
    // and would otherwise count as a bank.
    if (id == 0 || byte == 0xFF) continue;
    if (id == 0x7F) {
      ++bank;
      continue;
    }
    const int key = bank * 256 + id;
    const auto it = std::lower_bound(jedec_vendor_table.begin(), jedec_vendor_table.end(), key,
                                     [](const JedecVendor& row, int k) { return row.key < k; });
    // lower_bound yields the first row not below the key, so equality must be checked: key 0x0002
    // would land on 0x0004. An unlisted id ends the search, and later bytes are not tried.
    if (it != jedec_vendor_table.end() && it->key == key) return it->name;
    return manufacturer;
  }
  // Reached when there were only filler and bank bytes, as in "0000".
  return manufacturer;
}

std::vector<SysinfoMemoryModuleRecord> collect_memory_modules(const sysinfo::SysinfoSource& source) {
  std::vector<SysinfoMemoryModuleRecord> modules;
  const auto table = source.read_file("sys/firmware/dmi/tables/DMI");
  // No table means an empty list, not an error.
  if (!table) return modules;
  for (const sysinfo::SmbiosMemoryDevice& device : sysinfo::parse_memory_devices(*table)) {
    SysinfoMemoryModuleRecord record;
    // Zero-based position in the result, read before the record is appended.
    record.index = static_cast<int32_t>(modules.size());
    // Texts stay as the firmware wrote them (part numbers keep their padding), apart
    // from invalid UTF-8, which empties them.
    const auto text = [](const std::optional<std::string>& raw) -> std::optional<std::string> {
      if (!raw) return std::nullopt;
      return sysinfo::is_valid_utf8(*raw) ? *raw : std::string();
    };
    if (const auto vendor = text(device.manufacturer)) record.vendor = decode_jedec_vendor(*vendor);
    if (const auto part = text(device.part_number)) {
      record.part_number = *part;
      // Needs record.vendor already decoded, so the vendor step has to come first.
      record.name = record.vendor + " " + *part;
    }
    record.capacity_bytes = device.size_bytes;
    // The cast comes before the multiplication to keep it in 64 bits: 3200 * 1000000 is
    // 3200000000, too large for a signed 32-bit integer.
    if (device.configured_speed) record.frequency_hz = static_cast<int64_t>(*device.configured_speed) * 1000000;
    if (const auto serial = text(device.serial_number)) record.serial_number = *serial;
    record.memory_type = device.memory_type;
    modules.push_back(std::move(record));
  }
  return modules;
}

// MemAvailable is the kernel's estimate of what new programs can use, reclaimable cache included,
// so it usually exceeds the purely unused memory.
int64_t free_physical_memory(const sysinfo::SysinfoSource& source) { return meminfo_bytes(source, "MemAvailable"); }

// MemTotal leaves out memory reserved at boot, so it is usually below the sum of the module
// capacities.
int64_t kernel_total_memory(const sysinfo::SysinfoSource& source) { return meminfo_bytes(source, "MemTotal"); }

// An empty list gives 0, so a caller cannot tell an unreadable table from modules that report no
// size. Two 8 GiB modules give 17179869184.
int64_t total_module_capacity(const std::vector<SysinfoMemoryModuleRecord>& modules) {
  int64_t total = 0;
  for (const auto& module : modules) total += module.capacity_bytes;
  return total;
}

}  // namespace hwinfo
