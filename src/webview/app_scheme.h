#pragma once

// The app:// scheme: how a request URL maps to a file of the user interface, on disk
// below the asset root or in the embedded file system. No toolkit: the host hands the
// request's URL in and carries the answer to the browser.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "content/vfs.h"

namespace core::webview {

struct AppSchemeConfig {
  std::filesystem::path asset_root;
  bool use_local_root = false;  // a verified local generation is the whole UI
  std::string vfs_prefix = "app";
  bool dev_mode = false;
};

struct AppResponse {
  enum class Source : uint8_t { none, disk, vfs };

  int status = 404;  // 200, 401 (climbs out of the root) or 404 (nothing found)
  Source source = Source::none;
  std::vector<uint8_t> owned;  // body read from disk
  vfs::View view;              // body owned by the embedded file system (not copied)
  std::string mime;
  std::map<std::string, std::string> headers;
  std::string path;  // the disk path or embedded key that answered

  const uint8_t* body() const { return source == Source::vfs ? view.data : owned.data(); }
  size_t body_size() const { return source == Source::vfs ? view.size : owned.size(); }
};

struct AppRequestPath {
  bool refused = false;  // 401
  std::filesystem::path rel;
};

// The relative path a request URL names: query and fragment cut, "app://", a leading
// "/", "index.html/" and an "app"/"local" head dropped, escapes decoded once, lexically
// normal. Refused when an element is ".." or an escape decodes to NUL, "/" or "\".
AppRequestPath app_request_path(const std::string& url);

// Answers one request of the scheme.
AppResponse serve_app_request(const std::string& url, const AppSchemeConfig& config);

std::string mime_type_for(const std::filesystem::path& path);
std::map<std::string, std::string> response_headers(bool dev_mode);

}  // namespace core::webview
