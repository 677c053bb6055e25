/*
 * Scans the configuration's source text as a stream of parser events and collects a line for each
 * unknown member or syntax error. check_runtime_config_source wires three parts together: an
 * iterator that counts line feeds as the parser consumes text, a handler that reads that count
 * when an event arrives, and a table of dotted names. The handler keeps a stack of open objects
 * and arrays to build each dotted name. No JSON tree is built, which is why line numbers can be
 * given.
 */
#include "config/runtime_config_source.h"

#include <cstddef>
#include <iterator>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

// Every member the configuration has, by its dotted name. The members of "runtime", which
// the toolchain writes, are not the program's and are left as they are.
constexpr std::string_view kMembers[] = {
    "schema",          "schema_version",        "dev",
    "app",             "app.id",                "app.name",
    "app.version",     "app.allowMultipleInstances",
    "app.window",      "app.window.title",      "app.window.width",
    "app.window.height", "app.window.resizable", "app.window.fullscreen",
    "app.window.transparent", "app.window.restorePosition", "app.window.frameless",
    "app.window.visible", "app.window.titleBarTheme", "app.window.icon",
    "script",          "script.root",           "script.root.source",
    "script.root.path", "script.entry",         "script.backend",
    "ui",              "ui.backend",            "ui_entry",
    "devtools",        "render",                "render.vsync",
    "render.realtime", "render.realtime_when_hide", "render.threaded",
    "render.fps",      "update",                "update.url",
    "update.channel",  "debug",                 "debug.log_to_file",
    "debug.ui_debug"};
// Accepted by name like the others; these are the members without listed children.
constexpr std::string_view kOpenMembers[] = {"permissions", "fingerprint", "runtime"};

// Whole dotted names are compared, so "title" alone is unknown while "app.window.title" is known.
// "schema_version" and "dev" count as known here, and parse_runtime_config refuses them with its
// own messages.
bool known(std::string_view name) {
  for (std::string_view m : kMembers)
    if (m == name) return true;
  for (std::string_view m : kOpenMembers)
    if (m == name) return true;
  return false;
}

// Reads the text for the parser and counts the line feeds it has consumed, so that an
// event knows the line it was read on.
class LineCountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The counter belongs to the caller and is shared by every copy of the iterator, so the count
  // survives when the parser copies or moves it.
  LineCountingIterator(const char* at, size_t* line_feeds) : at_(at), line_feeds_(line_feeds) {}
  reference operator*() const { return *at_; }
  LineCountingIterator& operator++() {
    if (*at_ == '\n') ++*line_feeds_;
    ++at_;
    return *this;
  }
  LineCountingIterator operator++(int) {
    // The copy is made before the advance, and the line feed is counted once, by the prefix form.
    LineCountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const LineCountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const LineCountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  size_t* line_feeds_;
};

class MemberCheck : public nlohmann::json_sax<json> {
 public:
  // Keeps the pointer, not the number, so each event sees the current count; the counter must
  // outlive this object.
  MemberCheck(const std::string& shown_path, const size_t* line_feeds) : shown_(shown_path), line_feeds_(line_feeds) {}

  std::string faults;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    // Each start event pushes one frame and the matching end event pops it, so arrays need frames
    // too, even though they have no member names.
    open(true);
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return value();
  }
  bool start_array(std::size_t) override {
    open(false);
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return value();
  }
  bool key(string_t& name) override {
    // A key event comes between the start and end of an object, so the stack is not empty here.
    Frame& frame = frames_.back();
    // Recorded even in an unchecked object; open() uses it to name a nested object after the
    // member that holds it.
    frame.key = name;
    if (!frame.checked) return true;
    const std::string dotted = frame.path.empty() ? name : frame.path + "." + name;
    if (!known(dotted))
      faults += shown_ + ":" + std::to_string(*line_feeds_ + 1) + ": the member '" + dotted +
                "' is not one the runtime configuration has (misspelt?); remove it or correct its name\n";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The parser's own text names the line and column ("... at line 3, column 5: ...").
    std::string what = e.what();
    // Drops the bracketed exception identifier at the front of the library's text, up to and
    // including "] ".
    const size_t cut = what.find("] ");
    if (cut != std::string::npos) what = what.substr(cut + 2);
    faults += shown_ + ":" + std::to_string(*line_feeds_ + 1) + ": not valid JSON: " + what + "\n";
    // False ends the parse, so this is the last fault; unknown members found earlier stay in the
    // list.
    return false;
  }

 private:
  struct Frame {
    std::string path;
    std::string key;
    bool object = false;
    bool checked = false;  // the members of this object are the configuration's own
  };

  bool value() { return true; }

  void open(bool object) {
    Frame next;
    next.object = object;
    if (frames_.empty()) {
      // The root has an empty path. If it is an array, nothing in it is checked.
      next.checked = object;
    } else {
      const Frame& parent = frames_.back();
      // Inside an array or an unchecked object nothing below is checked; "runtime" is open by
      // design.
      if (parent.object && parent.checked) {
        // For the title in {"app": {"window": {"title": ...}}}, the frames have the paths "",
        // "app" and "app.window", and key() then forms "app.window.title".
        next.path = parent.path.empty() ? parent.key : parent.path + "." + parent.key;
        // Below a member already reported, its own members add nothing.
        next.checked = object && next.path != "runtime" && known(next.path);
      }
    }
    frames_.push_back(std::move(next));
  }

  std::string shown_;
  const size_t* line_feeds_;
  std::vector<Frame> frames_;
};

}  // namespace

std::string check_runtime_config_source(std::string_view text, const std::string& shown_path) {
  size_t line_feeds = 0;
  MemberCheck check(shown_path, &line_feeds);
  const LineCountingIterator first(text.data(), &line_feeds);
  const LineCountingIterator last(text.data() + text.size(), &line_feeds);
  // The result is not needed, because a syntax error has already been written to faults. Empty
  // text is a syntax error too.
  json::sax_parse(first, last, &check);
  return check.faults;
}
