/*
 * Checks a runtime configuration document and transfers its values to a manifest.
 * apply_runtime_config starts from a fresh manifest and hands it to parse_runtime_config, which
 * walks the sections in a fixed order and stops at the first violation. The small readers share
 * one convention: they return false through fail_with_error after composing a message with the
 * member's dotted path, so calls can be chained with || and the first message survives. Some
 * sections are checked for type and their values then dropped.
 */
#include "config/runtime_config.h"

#include <nlohmann/json.hpp>

#include "config/backend_names.h"

using nlohmann::json;

namespace {

// Null means that the member is absent or the object is not one. A member written as JSON null
// still gives a pointer, so the type tests of the callers reject it instead of treating it as
// absent. The pointer refers into the document and lives as long as it does.
const json* member(const json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An integer as an unsigned 64-bit number (negative values wrap, so they fail any
// range test) plus its exact decimal text for messages.
bool integer_value(const json& value, uint64_t* as_unsigned) {
  if (value.is_number_unsigned()) {
    *as_unsigned = value.get<uint64_t>();
    return true;
  }
  // A negative number arrives here: -1 becomes 18446744073709551615, far above the upper limit
  // read_bounded_int allows. Floating-point values match neither test, so 800.0 is refused as not
  // an integer.
  if (value.is_number_integer()) {
    *as_unsigned = static_cast<uint64_t>(value.get<int64_t>());
    return true;
  }
  return false;
}

bool read_bounded_int(const json& object, const std::string& section, const std::string& key, int32_t* out,
                      std::string* error, uint64_t minimum, const char* range_text) {
  const json* value = member(object, key);
  if (!value) return true;
  const std::string path = key_path(section, key);
  uint64_t v = 0;
  if (!integer_value(*value, &v)) return fail_with_error(error, path + " must be an integer, got " + value->dump());
  // With minimum 1, 0 fails and 2147483647 passes, while 2147483648 fails; the cast below
  // therefore fits int32_t. With minimum 0 the first test cannot hold, and negative input is
  // caught by the second.
  if (v < minimum || v > 2147483647u)
    return fail_with_error(error, path + " must be a " + range_text + " integer, got " + value->dump());
  *out = static_cast<int32_t>(v);
  return true;
}

// An optional section: absent is fine, present must be an object.
bool read_section(const json& document, const std::string& key, const json** out, std::string* error) {
  *out = member(document, key);
  if (*out && !(*out)->is_object())
    return fail_with_error(error, key + " must be an object, got " + (*out)->dump());
  return true;
}

}  // namespace

// Section "app.window" with key "width" gives "app.window.width"; an empty section stands for the
// document root and gives the key without a leading dot.
std::string key_path(const std::string& section, const std::string& key) {
  return section.empty() ? key : section + "." + key;
}

// The constant false lets a caller report and leave in one return statement. A null error drops
// the message but not the failure.
bool fail_with_error(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

bool read_bool(const json& object, const std::string& section, const std::string& key, bool* out,
               std::string* error) {
  const json* value = member(object, key);
  if (!value) return true;
  // No conversion takes place: 0, 1 and "true" are all refused.
  if (!value->is_boolean())
    return fail_with_error(error, key_path(section, key) + " must be a boolean, got " + value->dump());
  *out = value->get<bool>();
  return true;
}

bool read_string(const json& object, const std::string& section, const std::string& key, std::string* out,
                 std::string* error) {
  const json* value = member(object, key);
  if (!value) return true;
  // An empty string is accepted here, unlike in read_required_string.
  if (!value->is_string())
    return fail_with_error(error, key_path(section, key) + " must be a string, got " + value->dump());
  *out = value->get<std::string>();
  return true;
}

bool read_required_string(const json& object, const std::string& section, const std::string& key,
                          std::string* out, std::string* error) {
  const std::string path = key_path(section, key);
  const json* value = member(object, key);
  if (!value)
    return fail_with_error(error, "manifest missing required '" + path +
                                      "' (canonical schema_version 1; regenerate via gen_manifest)");
  // The type test must come first, because get_ref throws when the value is not a string.
  if (!value->is_string() || value->get_ref<const std::string&>().empty())
    return fail_with_error(error, path + " must be a non-empty string, got " + value->dump());
  *out = value->get<std::string>();
  return true;
}

bool read_positive_int(const json& object, const std::string& section, const std::string& key, int32_t* out,
                       std::string* error) {
  return read_bounded_int(object, section, key, out, error, 1, "positive");
}

bool read_non_negative_int(const json& object, const std::string& section, const std::string& key, int32_t* out,
                           std::string* error) {
  return read_bounded_int(object, section, key, out, error, 0, "non-negative");
}

// Unlike the optional readers, this one also fails when the member is absent. Zero and the full
// 64-bit range are accepted; -5 and 1.0 are not.
bool read_uint64(const json& object, const std::string& section, const std::string& key, uint64_t* out,
                 std::string* error) {
  const json* value = member(object, key);
  if (!value || !value->is_number_unsigned())
    return fail_with_error(error, key_path(section, key) + " must be a non-negative integer");
  *out = value->get<uint64_t>();
  return true;
}

// Members that are absent keep whatever the manifest held on entry, so its initial values serve as
// the defaults. Required parts are schema, app with its id, name and version, and script.
bool parse_runtime_config(const json& document, PlimManifest& manifest, std::string* error) {
  if (!document.is_object()) return fail_with_error(error, "runtime config root must be a JSON object");

  uint64_t schema = 0;
  // The reader gets no error target, so a single message covers an absent schema, a wrong type and
  // a wrong number such as 2.
  if (!read_uint64(document, "", "schema", &schema, nullptr) || schema != 1)
    return fail_with_error(error, "schema must be integer 1");
  // Presence alone is refused for this member and for "dev" below, whatever the value, even null.
  if (member(document, "schema_version"))
    return fail_with_error(error, "runtime config must not carry canonical 'schema_version'");
  if (member(document, "dev"))
    return fail_with_error(error,
                           "runtime config must not carry 'dev' (dev orchestration keys stay out of runtime.json by "
                           "design)");

  const json* app = member(document, "app");
  if (!app || !app->is_object()) return fail_with_error(error, "runtime config missing required 'app' object");
  if (!read_required_string(*app, "app", "id", &manifest.id, error) ||
      !read_required_string(*app, "app", "name", &manifest.name, error) ||
      !read_required_string(*app, "app", "version", &manifest.version, error) ||
      !read_bool(*app, "app", "allowMultipleInstances", &manifest.allow_multiple_instances, error))
    return false;

  if (const json* window = member(*app, "window")) {
    if (!window->is_object()) return fail_with_error(error, "app.window must be an object, got " + window->dump());
    auto& w = manifest.window;
    const std::string s = "app.window";
    // Checked for its type but not stored in the manifest.
    bool visible = true;
    if (!read_string(*window, s, "title", &w.title, error) ||
        !read_positive_int(*window, s, "width", &w.width, error) ||
        !read_positive_int(*window, s, "height", &w.height, error) ||
        !read_bool(*window, s, "resizable", &w.resizable, error) ||
        !read_bool(*window, s, "fullscreen", &w.fullscreen, error) ||
        !read_bool(*window, s, "transparent", &w.transparent, error) ||
        !read_bool(*window, s, "restorePosition", &w.restore_position, error) ||
        !read_bool(*window, s, "frameless", &w.frameless, error) ||
        !read_bool(*window, s, "visible", &visible, error) ||
        !read_string(*window, s, "titleBarTheme", &w.title_bar_theme, error) ||
        !read_string(*window, s, "icon", &w.icon, error))
      return false;
    // This test also runs when the member is absent, so the value the manifest already holds must
    // be one of these three as well. The comparison is case-sensitive: "Dark" fails.
    if (w.title_bar_theme != "auto" && w.title_bar_theme != "light" && w.title_bar_theme != "dark")
      return fail_with_error(error, "invalid app.window.titleBarTheme '" + w.title_bar_theme +
                                        "' (valid: auto | light | dark)");
  }

  const json* script = member(document, "script");
  if (!script || !script->is_object())
    return fail_with_error(error, "runtime config missing required 'script' object");
  if (const json* root = member(*script, "root"); root && root->is_object()) {
    std::string source;
    if (!read_string(*root, "script.root", "source", &source, error)) return false;
    // An absent source and an empty one both leave the string empty and are accepted.
    if (!source.empty() && source != "project")
      return fail_with_error(error, "script.root.source must be 'project' (got '" + source + "')");
    // A root object without "path" sets the script root to "."; without a root object,
    // script_root_path is not touched.
    std::string path = ".";
    if (!read_string(*root, "script.root", "path", &path, error)) return false;
    manifest.script_root_path = std::filesystem::path(path);
  }
  if (!read_string(*script, "script", "entry", &manifest.script_entry, error)) return false;
  if (const json* backend = member(*script, "backend")) {
    if (!backend->is_string()) return fail_with_error(error, "script.backend must be a string, got " + backend->dump());
    const auto& name = backend->get_ref<const std::string&>();
    // The parser writes the code just when the name matches, and logs its own line otherwise; the
    // message returned here is separate from that line.
    if (!parse_script_backend(name, &manifest.script_backend))
      return fail_with_error(error, "invalid script.backend '" + name + "' (valid: quickjs | nodejs)");
  }

  const json* ui = nullptr;
  if (!read_section(document, "ui", &ui, error)) return false;
  if (ui) {
    if (const json* backend = member(*ui, "backend")) {
      if (!backend->is_string()) return fail_with_error(error, "ui.backend must be a string, got " + backend->dump());
      const auto& name = backend->get_ref<const std::string&>();
      // The name alone is judged here: "cef" passes and stores 1, although ui_backend_is_built(1)
      // is false.
      if (!parse_ui_backend(name, &manifest.ui_backend))
        return fail_with_error(error, "invalid ui.backend '" + name + "' (valid: webview | cef)");
    }
  }

  // These two sit at the document root, hence the empty section name.
  if (!read_string(document, "", "ui_entry", &manifest.ui_entry, error) ||
      !read_bool(document, "", "devtools", &manifest.devtools, error))
    return false;

  // Sections that are validated here and read, when needed, from the whole document.
  const json* render = nullptr;
  if (!read_section(document, "render", &render, error)) return false;
  if (render) {
    // Throwaway targets: the readers need somewhere to write, and the values are discarded after
    // the type and range checks.
    bool flag = false;
    int32_t fps = 0;
    for (const char* key : {"vsync", "realtime", "realtime_when_hide", "threaded"})
      if (!read_bool(*render, "render", key, &flag, error)) return false;
    // Zero is allowed here, unlike for the window's width and height.
    if (!read_non_negative_int(*render, "render", "fps", &fps, error)) return false;
  }
  const json* update = nullptr;
  if (!read_section(document, "update", &update, error)) return false;
  if (update) {
    std::string text;
    if (!read_string(*update, "update", "url", &text, error) ||
        !read_string(*update, "update", "channel", &text, error))
      return false;
  }
  const json* debug = nullptr;
  if (!read_section(document, "debug", &debug, error)) return false;
  if (debug) {
    bool flag = false;
    if (!read_bool(*debug, "debug", "log_to_file", &flag, error) ||
        !read_bool(*debug, "debug", "ui_debug", &flag, error))
      return false;
  }

  const json* permissions = member(document, "permissions");
  // Absent permissions leave the manifest's set as it was, whereas an empty array replaces it with
  // an empty set.
  if (!permissions) return true;
  if (!permissions->is_array())
    return fail_with_error(error, "permissions must be an array of strings, got " + permissions->dump());
  // Grants are gathered in a local set and moved in after the last element passes, so a bad
  // element does not leave a partial list. Repeated strings collapse into one, and the strings
  // themselves are not compared with any list.
  std::unordered_set<std::string> grants;
  for (size_t i = 0; i < permissions->size(); ++i) {
    const json& element = (*permissions)[i];
    if (!element.is_string())
      return fail_with_error(error,
                             "permissions[" + std::to_string(i) + "] must be a string, got " + element.dump());
    grants.insert(element.get<std::string>());
  }
  manifest.permissions = std::move(grants);
  return true;
}

bool apply_runtime_config(const json& document, PlimManifest* target, std::string* error) {
  // A null target fails before any parsing and without a message.
  if (!target) return false;
  // Starting from a new manifest also means that values from an earlier configuration do not
  // linger in the target when a member has since been removed.
  PlimManifest fresh;
  if (!parse_runtime_config(document, fresh, error)) return false;
  *target = fresh;
  return true;
}
