/*
 * Keeps the editor's event counters and turns them into one line of JSON at process exit.
 * register_hot_path_probe creates the probe, which reads the environment switch once, and arms
 * write_hot_path_report if counting is on. That handler formats the counters under their table
 * names and writes the line to standard error or a chosen file. The probe object is the state
 * shared by these steps.
 */
#include "diagnostics/hot_path_probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The position is the counter index, so "session.rich.started" is 0 and
// "native.code.linked_scroll_suppressed_echo" is 52. A new name needs kHotPathCounterCount raised
// with it: too many entries fail to compile, while too few leave null pointers that the report
// would read.
constexpr const char* kCounterNames[kHotPathCounterCount] = {
    "session.rich.started", "session.code.started",
    "raw_dispatch.rich.input", "raw_dispatch.rich.command", "raw_dispatch.rich.selection",
    "raw_dispatch.rich.composition", "raw_dispatch.code.command", "raw_dispatch.code.selection",
    "raw_dispatch.code.composition", "raw_dispatch.code.status",
    "hot_event.rich.bubble_escape", "hot_event.code.bubble_escape",
    "semantic.rich.dirty", "semantic.rich.outline", "semantic.rich.active_heading", "semantic.code.dirty",
    "semantic.code.draft", "semantic.code.outline", "semantic.code.active_heading",
    "full_scan.rich.count", "full_scan.rich.bytes", "full_scan.code.count", "full_scan.code.bytes",
    "snapshot.rich.build", "snapshot.rich.bytes", "snapshot.code.build", "snapshot.code.bytes",
    "full_bridge_out.rich.count", "full_bridge_out.rich.bytes", "full_bridge_out.code.count",
    "full_bridge_out.code.bytes",
    "native.rich.input", "native.rich.input_bytes", "native.rich.paste", "native.rich.paste_bytes",
    "native.rich.ime_update", "native.rich.ime_commit", "native.rich.ime_cancel", "native.rich.selection",
    "native.rich.selection_final",
    "native.code.input", "native.code.input_bytes", "native.code.paste", "native.code.paste_bytes",
    "native.code.ime_update", "native.code.ime_commit", "native.code.ime_cancel", "native.code.selection",
    "native.code.selection_final", "native.code.linked_scroll_source", "native.code.linked_scroll_peer",
    "native.code.linked_scroll_write", "native.code.linked_scroll_suppressed_echo",
};

void report_disabled(const char* reason) {
  std::fprintf(stderr, "[editor-hot-path] probe disabled: %s\n", reason);
  std::fflush(stderr);
}

bool read_enabled() {
  const char* value = std::getenv("SORN_EDITOR_HOT_PATH_PROBE");
  // Unset, empty, "off" and "0" disable quietly. Matching is exact, so "COUNTS" is reported as
  // invalid and also leaves the probe off.
  if (!value || !*value || std::strcmp(value, "off") == 0 || std::strcmp(value, "0") == 0) return false;
  if (std::strcmp(value, "counts") == 0 || std::strcmp(value, "1") == 0) return true;
  report_disabled("SORN_EDITOR_HOT_PATH_PROBE must be off, 0, counts, or 1");
  return false;
}

}  // namespace

bool register_hot_path_probe() {
  // Calling hot_path_probe here fixes the switch before the handler is armed. A failed
  // registration leaves counting on, and the function still returns true.
  if (hot_path_probe().enabled && std::atexit(write_hot_path_report) != 0)
    report_disabled("could not register the report-at-exit handler; counters will be collected but never written");
  return true;
}

HotPathProbe& hot_path_probe() {
  static HotPathProbe* const probe = [] {
    // Never deleted, so the counters remain usable by the exit handler and by static destructors,
    // whatever order they run in.
    auto* p = new HotPathProbe();
    p->enabled = read_enabled();
    return p;
  }();
  return *probe;
}

const char* hot_path_counter_name(int index) {
  return index >= 0 && index < kHotPathCounterCount ? kCounterNames[index] : "invalid";
}

std::string json_escape_probe_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Iterating as unsigned char matters: with a signed char, bytes from 0x80 up would be negative,
  // pass the c < 0x20 test and be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string format_hot_path_report(const HotPathProbe& probe, std::string_view run_label) {
  std::string out = "{\"schema\":\"engine.editor_hot_path_probe/v1\",\"scope\":\"process\",\"mode\":\"counts\",";
  out += "\"runLabel\":\"" + json_escape_probe_text(run_label) + "\",";
  out += "\"resetGeneration\":" + std::to_string(probe.reset_generation) + ",\"counters\":{";
  for (int i = 0; i < kHotPathCounterCount; ++i) {
    if (i) out += ',';
    out += '"';
    // Appended without escaping, so table names must not contain quotes, backslashes or control
    // characters.
    out += hot_path_counter_name(i);
    out += "\":" + std::to_string(probe.counters[i]);
  }
  out += "}}";
  return out;
}

void write_hot_path_report() {
  std::string text;
  // An exception leaving an atexit handler would terminate the process, so a failure such as
  // running out of memory ends in a fixed message that needs no formatting.
  try {
    const char* label = std::getenv("SORN_EDITOR_HOT_PATH_RUN_LABEL");
    text = format_hot_path_report(hot_path_probe(), label ? label : "") + "\n";
  } catch (...) {
    std::fputs("[editor-hot-path] failed to format the probe report\n", stderr);
    std::fflush(stderr);
    return;
  }
  FILE* out = stderr;
  const char* path = std::getenv("SORN_EDITOR_HOT_PATH_REPORT");
  if (path && *path && std::strcmp(path, "stderr") != 0) {
    // Mode "w" replaces an earlier report at this path. Binary mode keeps the line feed as it is,
    // and "e" is the glibc flag for close-on-exec.
    out = std::fopen(path, "wbe");
    if (!out) {
      std::fprintf(stderr, "[editor-hot-path] could not open report path '%s'; using stderr\n", path);
      out = stderr;
    }
  }
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  // Only a file opened here is closed; stderr stays open for whatever runs later during exit.
  if (out != stderr) std::fclose(out);
}
