#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Event counters for the editor's hot paths. Switched on by SORN_EDITOR_HOT_PATH_PROBE
// ("counts" or "1"); when on, one JSON report is written at process exit to standard
// error or to the file named by SORN_EDITOR_HOT_PATH_REPORT. Writes only through the C
// runtime, never through the engine logger, so it works before and after the logger.

constexpr int kHotPathCounterCount = 53;

enum class HotPathCounter : int {};  // indexes 0..52, named by hot_path_counter_name

struct HotPathProbe {
  bool enabled = false;
  std::array<uint64_t, kHotPathCounterCount> counters{};
  uint64_t reset_generation = 1;
};

// The process's probe, created (and SORN_EDITOR_HOT_PATH_PROBE read) on the first call.
HotPathProbe& hot_path_probe();

// Report name of a counter index; "invalid" outside 0..52.
const char* hot_path_counter_name(int index);

// Byte-wise JSON escaping of the run label: \t \n \r \" \\, other control bytes as
// \u00XX, everything else (bytes of 0x80 and above included) unchanged.
std::string json_escape_probe_text(std::string_view text);

// The one-line report (no trailing line feed).
std::string format_hot_path_report(const HotPathProbe& probe, std::string_view run_label);

// The exit handler: writes the report to its destination.
void write_hot_path_report();

// Reads the switch and, when on, arms write_hot_path_report at exit. The executable runs
// it from a static initialiser (hot_path_probe_registration.cc), before the program entry.
bool register_hot_path_probe();
