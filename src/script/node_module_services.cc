/*
 * Keeps one process-wide table of callbacks, replaced and copied out under a mutex, and holds the
 * text rules for module specifiers. The specifier functions work on text alone and touch neither
 * the table nor the disk. bytecode_artifact_path builds on normalize_vfs, and file_url_to_path on
 * is_file_url.
 */
#include "script/node_module_services.h"

#include <cctype>
#include <mutex>

namespace {
std::mutex services_mutex;
NodeModuleServices& services() {
  // Never deleted, so the table stays usable while other static objects are destroyed at exit.
  static auto* table = new NodeModuleServices;
  return *table;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

void set_node_module_services(NodeModuleServices table) {
  std::lock_guard lock(services_mutex);
  services() = std::move(table);
}

NodeModuleServices node_module_services() {
  std::lock_guard lock(services_mutex);
  return services();
}

namespace script_specifier {

bool is_relative(std::string_view s) {
  return (s.size() >= 2 && starts_with(s, "./")) || (s.size() >= 3 && starts_with(s, "../"));
}

bool is_absolute(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == '/' || s[0] == '\\') return true;
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

bool is_file_url(std::string_view s) { return starts_with(s, "file://"); }

std::string strip_node_prefix(std::string_view s) {
  if (s.size() >= 5 && starts_with(s, "node:")) s.remove_prefix(5);
  return std::string(s);
}

std::optional<std::filesystem::path> file_url_to_path(std::string_view s) {
  if (!is_file_url(s)) return std::nullopt;
  std::string_view rest = s.substr(7);
  if (rest.size() >= 3 && rest[0] == '/' && std::isalpha(static_cast<unsigned char>(rest[1])) && rest[2] == ':')
    rest.remove_prefix(1);
  return std::filesystem::u8path(rest);
}

std::string normalize_vfs(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\\') c = '/';
  // Tested before the shorter "vfs:", which would match here too.
  if (out.size() > 5 && starts_with(out, "vfs://")) {
    out.erase(0, 6);
  } else if (out.size() > 3 && starts_with(out, "vfs:")) {
    out.erase(0, 4);
  }
  // A string made of slashes alone becomes empty.
  out.erase(0, out.find_first_not_of('/') == std::string::npos ? out.size() : out.find_first_not_of('/'));
  return out;
}

std::string bytecode_artifact_path(std::string_view s) {
  std::string out = normalize_vfs(s);
  if (!ends_with(out, ".js") && !ends_with(out, ".mjs")) out += ".js";
  return out + ".qbc";
}

}  // namespace script_specifier
