#include "nodecompat/install/module_builtin.h"

#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "nodecompat/core/builtin_script.h"
#include "nodecompat/core/module_specifiers.h"
#include "nodecompat/install/node_module_loader.h"
#include "engine/qjs.h"
#include "engine/value_to_string.h"

namespace NodeCompat::Qjs {

namespace {

constexpr const char* kNeedsAbsolute = "createRequire() requires an absolute filename or file URL";

// The path of a "file:" URL in POSIX form: "file:///a/b" and "file://localhost/a/b" give
// "/a/b"; percent escapes are decoded. Throws std::runtime_error with the reason.
std::string file_url_path(const std::string& url) {
  std::string rest = url.substr(5);
  if (!rest.starts_with("//")) throw std::runtime_error("URL must be absolute with the file scheme");
  rest.erase(0, 2);
  const size_t slash = rest.find('/');
  const std::string host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") throw std::runtime_error("File URL host must be \"localhost\" or empty");
  if (slash == std::string::npos) throw std::runtime_error("File URL path must be absolute");
  std::string path;
  const std::string encoded = rest.substr(slash);
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size() && std::isxdigit(static_cast<unsigned char>(encoded[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(encoded[i + 2]))) {
      const int byte = std::stoi(encoded.substr(i + 1, 2), nullptr, 16);
      if (byte == '/' || byte == 0) throw std::runtime_error("File URL path must not include encoded / characters");
      path += static_cast<char>(byte);
      i += 2;
    } else if (encoded[i] == '?' || encoded[i] == '#') {
      break;
    } else {
      path += encoded[i];
    }
  }
  return path;
}

}  // namespace

const std::vector<std::string>& listed_builtin_modules() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (std::string_view name : builtin_module_names()) {
      if (name != "system_http" && name != "vfs") out.emplace_back(name);
    }
    return out;
  }();
  return names;
}

qjs::Value build_module_module(const std::shared_ptr<qjs::Context>& context) {
  qjs::Context& c = *context;
  qjs::Value native = c.newObject();
  native.set("builtinModules", listed_builtin_modules());
  native.set("isBuiltin", c.newFunction(
                              [](qjs::Value name) { return is_builtin_module_name(strip_node_prefix(value_to_string(name))); },
                              "isBuiltin", 1));
  std::weak_ptr<qjs::Context> weak = context;
  native.set("createRequire", c.newFunction(
                                  [weak](qjs::Value filename) -> qjs::Value {
                                    std::string text = value_to_string(filename);
                                    if (text.empty()) throw std::runtime_error(kNeedsAbsolute);
                                    if (text.size() > 4 && text.starts_with("file:")) {
                                      try {
                                        text = file_url_path(text);
                                      } catch (const std::exception& e) {
                                        throw std::runtime_error(std::string("createRequire() invalid file URL: ") +
                                                                 e.what());
                                      }
                                    }
                                    const std::filesystem::path p(text);
                                    if (!p.is_absolute()) throw std::runtime_error(kNeedsAbsolute);
                                    const std::filesystem::path dir = p.has_filename() ? p.parent_path() : p;
                                    return make_require_for_directory(weak.lock(), dir);
                                  },
                                  "createRequire", 1));
  native.set("_cache", c.newObject());
  native.set("globalPaths", qjs::Value::checked(c.ctx, JS_NewArray(c.ctx)));
  return run_module_text(c.ctx, "module", native.get());
}

}  // namespace NodeCompat::Qjs
