/*
 * Reads small system facts from text files and links under sysfs and os-release, plus uname, into
 * plain records. Each reader goes through the SysinfoSource it is handed and keeps no state
 * between calls. Text that can't be read becomes an empty string, so a caller can't tell it from
 * an empty attribute. The network and battery collectors list a directory, filter its entries and
 * build one record per entry kept.
 */
#include "modules/hardware/system_collectors.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string_view>

#include "platform/sysinfo/sysinfo_text.h"

namespace hwinfo {
namespace {

using sysinfo::SysinfoSource;

std::string dmi_text(const SysinfoSource& source, const std::string& attribute) {
  return source.read_text("sys/class/dmi/id/" + attribute).value_or("");
}

// One value of an os-release file: unquoted, or in single or double quotes (where a
// backslash escapes the next character).
std::string os_release_value(std::string_view raw) {
  // The size test stops a lone quote character from counting as both the opening and the closing
  // quote; such text is returned as it stands.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    const char quote = raw.front();
    raw = raw.substr(1, raw.size() - 2);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Escapes are undone inside double quotes only, so a\"b yields a"b there, while
      // single-quoted text keeps its backslashes. The bound keeps a backslash that is the last
      // character.
      if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
      out += raw[i];
    }
    return out;
  }
  return std::string(raw);
}

std::map<std::string, std::string> read_os_release(const SysinfoSource& source) {
  std::map<std::string, std::string> values;
  auto text = source.read_file("etc/os-release");
  // The second path is tried only when the first file can't be read; the two are never merged.
  if (!text) text = source.read_file("usr/lib/os-release");
  if (!text) return values;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    // A last line without a newline still counts: its end becomes the end of the text.
    if (end == std::string::npos) end = text->size();
    const std::string line = sysinfo::clean_text(std::string_view(*text).substr(start, end - start));
    // Advance before the continue below, or a skipped line would be read again forever.
    start = end + 1;
    const size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    // The split is at the first '=', so a value may contain more of them: A=b=c gives key A and
    // value b=c. A repeated key keeps its last value.
    values[line.substr(0, equals)] = sysinfo::clean_text(os_release_value(std::string_view(line).substr(equals + 1)));
  }
  return values;
}

std::string upper(std::string text) {
  // std::toupper is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

}  // namespace

SysinfoMainboardRecord read_mainboard(const SysinfoSource& source) {
  // Aggregate initialisation goes by position, so this order must match the field order of
  // SysinfoMainboardRecord.
  return {dmi_text(source, "board_vendor"), dmi_text(source, "board_name"), dmi_text(source, "board_version"),
          dmi_text(source, "board_serial")};
}

std::string read_computer_system(const SysinfoSource& source, const std::string& attribute) {
  return dmi_text(source, attribute);
}

SysinfoOsRecord read_os(const SysinfoSource& source) {
  SysinfoOsRecord record;
  const auto release = read_os_release(source);
  // A missing key leaves its field empty rather than failing the whole record.
  if (auto it = release.find("PRETTY_NAME"); it != release.end()) record.caption = it->second;
  if (auto it = release.find("VERSION_ID"); it != release.end()) record.build_number = it->second;
  const sysinfo::UnameInfo names = source.uname();
  record.version = names.release;
  // An empty machine name leaves both width flags false. Otherwise exactly one is set: x86_64 and
  // aarch64 contain "64" and count as 64-bit, i686 doesn't and counts as 32-bit.
  if (!names.machine.empty()) {
    record.is64bit = names.machine.size() >= 2 && names.machine.find("64") != std::string::npos;
    record.is32bit = !record.is64bit;
  }
  return record;
}

// Each call overwrites the field it picks, so with several addresses of one family the last one
// applied decides the result, and the order of calls matters.
void pick_address(SysinfoNetworkRecord& record, const std::string& address) {
  if (address.find(':') != std::string::npos) {
    record.ipv6_address = address.compare(0, 6, "fe80::") == 0 ? address : std::string();
  } else {
    record.ipv4_address = address;
  }
}

std::vector<SysinfoNetworkRecord> collect_network_adapters(const SysinfoSource& source) {
  struct Adapter {
    int64_t ifindex;
    std::string name;
  };
  std::vector<Adapter> adapters;
  for (const std::string& name : source.list_dir("sys/class/net")) {
    if (name == "lo") continue;
    // The starting -1 survives a failed parse, so the range check below drops an adapter with a
    // malformed index as well as one outside 0..UINT32_MAX.
    int64_t ifindex = -1;
    try {
      ifindex = sysinfo::sysinfo_read_int64(source.read_text("sys/class/net/" + name + "/ifindex"));
    } catch (const std::exception&) {
    }
    if (ifindex < 0 || ifindex > UINT32_MAX) continue;
    adapters.push_back({ifindex, name});
  }
  std::stable_sort(adapters.begin(), adapters.end(),
                   [](const Adapter& a, const Adapter& b) { return a.ifindex < b.ifindex; });
  // The address list is fetched once for all adapters and matched by name below, and not at all
  // when no adapter was kept.
  const std::vector<sysinfo::InterfaceAddress> addresses =
      adapters.empty() ? std::vector<sysinfo::InterfaceAddress>{} : source.interface_addresses();
  std::vector<SysinfoNetworkRecord> records;
  records.reserve(adapters.size());
  for (const Adapter& adapter : adapters) {
    const std::string dir = "sys/class/net/" + adapter.name + "/";
    SysinfoNetworkRecord record;
    record.interface_index = std::to_string(adapter.ifindex);
    record.description = source.udev_property("n" + record.interface_index, "ID_MODEL_FROM_DATABASE").value_or("");
    if (record.description.empty()) {
      const std::string driver = source.read_link(dir + "device/driver");
      // Keeps what follows the last slash, so a link ending in /drivers/e1000e gives e1000e.
      // Without a slash npos + 1 wraps to 0 and the whole text stays.
      record.description = driver.substr(driver.find_last_of('/') + 1);
    }
    record.mac_address = upper(source.read_text(dir + "address").value_or(""));
    for (const auto& address : addresses) {
      if (address.interface == adapter.name) pick_address(record, address.address);
    }
    // Mb/s; a link that is down cannot be read, and an unknown speed is -1.
    const int64_t mbps = sysinfo::sysinfo_read_int64(source.read_text(dir + "speed"));
    // The upper bound keeps the multiplication from overflowing. 1000 Mb/s becomes 1000000000 bits
    // per second; -1 or 0 leaves the speed at 0.
    if (mbps > 0 && mbps <= INT64_MAX / 1000000) record.speed = mbps * 1000000;
    // Wireless is tested first because Linux wireless interfaces usually report hardware type 1 as
    // well and would otherwise be classed as Ethernet. Anything else keeps -1.
    if (source.exists(dir + "wireless") || source.exists(dir + "phy80211")) {
      record.adapter_type_id = 9;
    } else if (source.read_text(dir + "type").value_or("") == "1") {
      record.adapter_type_id = 0;
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<SysinfoBatteryRecord> collect_batteries(const SysinfoSource& source) {
  std::vector<SysinfoBatteryRecord> records;
  for (const std::string& name : source.list_dir("sys/class/power_supply")) {
    const std::string dir = "sys/class/power_supply/" + name + "/";
    if (source.read_text(dir + "type").value_or("") != "Battery") continue;
    // Batteries of attached devices (mice, keyboards) are not the machine's.
    if (source.read_text(dir + "scope").value_or("") == "Device") continue;
    SysinfoBatteryRecord record;
    // Counts the batteries kept so far, so indexes run from 0 without gaps even when other
    // supplies are skipped.
    record.index = static_cast<int32_t>(records.size());
    record.name = source.read_text(dir + "model_name").value_or("");
    record.device_id = name;
    // µWh or µAh; kept in thousandths as the full charge capacity.
    for (const char* attribute : {"energy_full", "charge_full"}) {
      const auto text = source.read_text(dir + attribute);
      if (!text) continue;
      try {
        const int64_t micro = sysinfo::parse_int64(*text);
        // 50000000 µWh is stored as 50000. A negative value, or one too large for 32 bits after
        // the division, leaves the capacity at 0.
        if (micro >= 0 && micro / 1000 <= UINT32_MAX) record.full_charge_capacity = static_cast<uint32_t>(micro / 1000);
      } catch (const std::exception&) {
      }
      // The first attribute that can be read settles the matter, even if its number was refused;
      // charge_full is consulted only when energy_full is unreadable.
      break;
    }
    records.push_back(std::move(record));
  }
  return records;
}

double SysinfoBatteryRecord::charge_fraction() {
  // Avoids dividing by zero. The 1 is stored in the record, so later readers of the field see it
  // too.
  if (full_charge_capacity == 0) full_charge_capacity = 1;
  const double charge_now = 0;
  return charge_now / full_charge_capacity;
}

}  // namespace hwinfo
