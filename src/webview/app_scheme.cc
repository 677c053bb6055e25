/*
 * Answers the web view's requests for application files. A URL is first reduced to a relative
 * path, which is refused if it tries to climb out. The disk below the asset root is tried next,
 * with a containment check on the resolved paths and an open confined to the root. The embedded
 * files follow only when no local root is in force, first under the configured prefix and then
 * without it. The response carries either bytes read from disk or a view of embedded data, with
 * its MIME type and headers.
 */
#include "webview/app_scheme.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/hex_digit.h"
#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"

namespace core::webview {

namespace fs = std::filesystem;

namespace {

using plim::hex_value;

// Decodes each "%XY" once. A "%" without two hex digits stays as it is. An escape that
// decodes to a separator or NUL would smuggle a path step past the checks: refused.
bool percent_decode_path(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the string: a trailing "%4" is copied as it stands.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%41" this is 4 * 16 + 1 = 65, the letter "A".
        const char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0' || c == '/' || c == '\\') return false;
        out->push_back(c);
        // Skips the two digits; the loop's own step skips the "%". The decoded character isn't
        // looked at again, so "%2541" becomes "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out->push_back(in[i]);
  }
  return true;
}

// Compares whole components, so "/srv/app2" isn't inside "/srv/app", which a plain text prefix
// would accept. The root counts as inside itself. Both paths should be canonical already.
bool is_inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// Opens `rel` below the directory `root` without leaving it, even when a component was
// swapped for a link after the containment check.
int open_beneath(const fs::path& root, const fs::path& rel) {
  const int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  open_how how{};
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the caller then turns away
  // whatever isn't a regular file.
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
  // ENOSYS means the kernel lacks openat2. Other errors are final and don't lead to a second
  // attempt.
  if (fd < 0 && errno == ENOSYS) fd = ::openat(dir, rel.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  ::close(dir);
  return fd;
}

bool serve_from_disk(const fs::path& canonical_root, const fs::path& canonical_path, bool dev_mode,
                     AppResponse* response) {
  const fs::path rel = canonical_path.lexically_relative(canonical_root);
  // The root directory itself is no file to serve.
  if (rel.empty() || rel == ".") return false;
  const int fd = open_beneath(canonical_root, rel);
  if (fd < 0) return false;
  struct stat st {};
  // Checks the open descriptor and not the path, so the test and the reads concern the same file.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::vector<uint8_t> bytes;
  if (ok) {
    // The size only saves reallocations. Reading goes on until end of file, so a file that changes
    // length meanwhile is served as it was read.
    bytes.reserve(static_cast<size_t>(st.st_size));
    uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        bytes.insert(bytes.end(), buf, buf + n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  if (!ok) return false;
  // The response is filled in only after a complete read, so a failed attempt leaves it untouched
  // for the next source.
  response->status = 200;
  response->source = AppResponse::Source::disk;
  response->owned = std::move(bytes);
  response->mime = mime_type_for(canonical_path);
  response->headers = response_headers(dev_mode);
  response->path = canonical_path.string();
  return true;
}

bool serve_from_vfs(const fs::path& rel, const std::string& prefix, bool dev_mode, AppResponse* response) {
  std::string key = rel.generic_string();
  if (key.empty()) key = "index.html";
  // The prefixes "web" and "web/" both turn "index.html" into "web/index.html".
  if (!prefix.empty()) key = prefix + (prefix.back() == '/' ? "" : "/") + key;
  key = vfs::normalize_path(key);
  const vfs::View view = vfs::Vfs::GetInstance()->read(key);
  if (view.data == nullptr) return false;
  response->status = 200;
  response->source = AppResponse::Source::vfs;
  response->view = view;
  response->mime = mime_type_for(rel);
  response->headers = response_headers(dev_mode);
  response->path = key;
  return true;
}

}  // namespace

AppRequestPath app_request_path(const std::string& url) {
  // Cut before decoding, so an escaped "%3F" remains part of the file name.
  std::string s = url.substr(0, url.find_first_of("?#"));
  if (s.rfind("app://", 0) == 0) s.erase(0, 6);
  if (!s.empty() && s.front() == '/') s.erase(0, 1);
  if (s.empty()) s = "index.html";
  // Handles links resolved against the page as if it were a folder: "index.html/js/a.js" becomes
  // "js/a.js". A bare "index.html/" becomes empty and falls back to the page below.
  if (s.size() > 10 && s.rfind("index.html/", 0) == 0) s.erase(0, 11);
  if (const size_t slash = s.find('/'); slash != std::string::npos) {
    const std::string head = s.substr(0, slash);
    const std::string tail = s.substr(slash + 1);
    if ((head == "app" || head == "local") && !tail.empty()) s = tail;
  }
  AppRequestPath out;
  std::string decoded;
  if (!percent_decode_path(s, &decoded)) {
    out.refused = true;
    return out;
  }
  fs::path rel = decoded.empty() ? fs::path("index.html") : fs::path(decoded);
  // Normalising folds "a/../b" into "b", so a ".." that remains leads out of the root. It runs
  // after decoding and therefore also catches "%2e%2e/x".
  rel = rel.lexically_normal();
  for (const auto& element : rel) {
    if (element == "..") {
      out.refused = true;
      return out;
    }
  }
  out.rel = rel;
  return out;
}

AppResponse serve_app_request(const std::string& url, const AppSchemeConfig& config) {
  AppResponse response;
  const AppRequestPath request = app_request_path(url);
  if (request.refused) {
    response.status = 401;
    return response;
  }
  const fs::path& rel = request.rel;
  const fs::path disk = config.asset_root / rel;

  std::error_code ec_root, ec_disk;
  // Both sides are resolved, so a link in the root's own path doesn't spoil the comparison. The
  // weak form also accepts a file that doesn't exist.
  const fs::path canonical_root = fs::weakly_canonical(config.asset_root, ec_root);
  const fs::path canonical_disk = fs::weakly_canonical(disk, ec_disk);
  if (!ec_root && !ec_disk && is_inside(canonical_root, canonical_disk) &&
      serve_from_disk(canonical_root, canonical_disk, config.dev_mode, &response))
    return response;

  // With a local root in use the disk is the only source; a missing file must not be replaced by
  // an embedded one.
  if (config.use_local_root) {
    engine_log()->warn("[SaucerWebView] verified local generation miss: {}", log_text(disk.string()));
    response.status = 404;
    return response;
  }
  // The second lookup is skipped for an empty prefix, where it would repeat the first.
  if (serve_from_vfs(rel, config.vfs_prefix, config.dev_mode, &response) ||
      (!config.vfs_prefix.empty() && serve_from_vfs(rel, "", config.dev_mode, &response))) {
    // The application's own page replaces the built-in one only where it is looked for:
    // say where that was, or a missing page looks like a broken application.
    if (rel == "index.html")
      engine_log()->info("[SaucerWebView] no page at {}: showing the built-in page", log_text(disk.string()));
    return response;
  }

  engine_log()->warn("[SaucerWebView] app scheme miss: url={} rel={} disk={}",
                     log_text(url), log_text(rel.string()), log_text(disk.string()));
  response.status = 404;
  return response;
}

std::string mime_type_for(const fs::path& path) {
  // The extension is lowered for ASCII letters only, independent of the locale: "LOGO.PNG" is
  // looked up as ".png".
  std::string ext = path.filename().extension().string();
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".map", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
  };
  const auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::map<std::string, std::string> response_headers(bool dev_mode) {
  std::map<std::string, std::string> headers{{"Access-Control-Allow-Origin", "*"}};
  // In development mode the page must not be cached, so that edited files show up on the next
  // load.
  if (dev_mode) {
    headers["Cache-Control"] = "no-store, no-cache, must-revalidate";
    headers["Pragma"] = "no-cache";
    headers["Expires"] = "0";
  }
  return headers;
}

}  // namespace core::webview
