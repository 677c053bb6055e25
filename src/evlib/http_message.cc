/*
 * Edits, reads and writes out HTTP/1 messages, and splits URLs and cookies into their parts.
 * Header names are compared through one ASCII case folding, which also orders the header table.
 * AddHeader and DelHeader change both the table and the ordered list, SetHeader touches the list
 * only for ordered messages, and filled-in headers go to the table alone. DumpHeaders brings the
 * two together: it writes the listed lines whose names the table still has, then the table names
 * the list lacks. Writing a message can therefore change it, since missing headers are stored in
 * the table before the lines go out.
 */
#include "evlib/http_message.h"

#include <http_parser.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <cstdio>
#include <ctime>
#include <set>

namespace {

// Only A to Z change, whatever the locale; a negative char fails the range test and comes back as
// it was.
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Every byte lower-cased through one table: header names are compared on every table look-up
// of every message, and a load is cheaper than two range tests per character.
constexpr auto kFolded = [] {
  std::array<unsigned char, 256> t{};
  // Where char is signed, an index above 127 passes through as a negative char and the outer cast
  // brings it back: 'A' (65) maps to 97, 200 maps to 200.
  for (int i = 0; i < 256; ++i) t[static_cast<size_t>(i)] = static_cast<unsigned char>(lower(static_cast<char>(i)));
  return t;
}();

// The cast matters where char is signed: a byte such as 0xC3 would otherwise become a negative
// index.
unsigned char folded(char c) { return kFolded[static_cast<unsigned char>(c)]; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Equal bytes skip the table, so names spelled alike cost no look-ups.
    if (a[i] != b[i] && folded(a[i]) != folded(b[i])) return false;
  }
  return true;
}

// Only spaces and tabs go, not line breaks. The result still points into the caller's text and
// must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated header value lists `token` (any letter case).
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    // Without a comma, substr(0, npos) takes all that is left. For "keep-alive, Upgrade" and the
    // token "upgrade", the first piece fails and " Upgrade" matches once trimmed.
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    // Needed for the loop to end: npos + 1 wraps to 0, so the step below would remove nothing.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// A name that could end the line or the field early is never written: it would let whoever
// chose the name add header lines of their own.
bool writable_name(std::string_view name) {
  if (name.empty() || name.front() == ':') return false;
  return std::none_of(name.begin(), name.end(), [](char c) { return c == '\r' || c == '\n' || c == ':'; });
}

// Line breaks inside a value are written as the two characters "\r" and "\n", so a value
// can never end its line.
void append_escaped(std::string& out, std::string_view value) {
  while (!value.empty()) {
    const auto brk = std::find_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; });
    const auto plain = static_cast<size_t>(brk - value.begin());
    out.append(value.data(), plain);
    // Has to come before the dereference below, as brk is the end iterator once no line break is
    // left.
    if (brk == value.end()) break;
    out += *brk == '\r' ? "\\r" : "\\n";
    value.remove_prefix(plain + 1);
  }
}

void append_line(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out += ": ";
  append_escaped(out, value);
  out += "\r\n";
}

// Every scheme other than https and wss counts as port 80. ParseUrl uses this both to supply a
// missing port and to decide whether "Host" names the port.
int default_port(std::string_view scheme) {
  return (iequals(scheme, "https") || iequals(scheme, "wss")) ? 443 : 80;
}

}  // namespace

// The first differing folded byte decides; if there is none, the shorter name comes first, so
// "Accept" sorts before "accept-encoding". Two names are equivalent here exactly when iequals
// holds, and the table and the list agree on what a repeated name is only while both use the same
// folding.
bool StringCaseLess::operator()(std::string_view a, std::string_view b) const {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    const unsigned char x = folded(a[i]);
    const unsigned char y = folded(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

const char* http_status_str(int status_code) {
  // The cast selects the parser library's overload; with a plain int this function would call
  // itself.
  return ::http_status_str(static_cast<enum http_status>(status_code));
}

const char* http_method_str(int method) {
  if (method < 0 || method > HTTP_SOURCE) return "<unknown>";
  return ::http_method_str(static_cast<enum http_method>(method));
}

// Compares exactly, letter case included: "GET" gives 1, "get" gives -1.
int http_method_enum(std::string_view name) {
  for (int m = 0; m <= HTTP_SOURCE; ++m) {
    if (name == ::http_method_str(static_cast<enum http_method>(m))) return m;
  }
  return -1;
}

// Each thread has its own buffer, so no lock is needed. The returned text is overwritten by a call
// in a later second on the same thread; copy it to keep it or to hand it to another thread.
const char* http_cached_date() {
  thread_local time_t cached_at = 0;
  thread_local char text[64] = {0};
  const time_t now = std::time(nullptr);
  // The empty-text test forces the first formatting even if the clock reads 0, the initial value
  // of cached_at.
  if (now != cached_at || text[0] == 0) {
    struct tm tm {};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_at = now;
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Cookies

bool HttpCookie::parse(std::string_view text) {
  *this = HttpCookie{};
  // Only the first part can be the name and value; later parts are matched as attributes, and
  // unknown ones are ignored. "id=7; Path=/a; Secure" gives name "id", value "7", path "/a" and
  // secure set.
  bool first = true;
  while (!text.empty()) {
    const size_t semi = text.find(';');
    std::string_view part = trim(text.substr(0, semi));
    text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
    // The split is at the first '=', so "a=b=c" has the name "a" and the value "b=c".
    const size_t eq = part.find('=');
    std::string_view key = trim(part.substr(0, eq));
    std::string_view val = eq == std::string_view::npos ? std::string_view{} : trim(part.substr(eq + 1));
    if (first) {
      // Nothing has been assigned yet, so a failed parse leaves an empty cookie, not the previous
      // one.
      if (eq == std::string_view::npos || key.empty()) return false;
      name.assign(key);
      value.assign(val);
      first = false;
    } else if (iequals(key, "Domain")) {
      domain.assign(val);
    } else if (iequals(key, "Path")) {
      path.assign(val);
    } else if (iequals(key, "Expires")) {
      expires.assign(val);
    } else if (iequals(key, "Max-Age")) {
      // atoi needs a terminated string, which a view into the middle of the text is not, hence the
      // copy.
      max_age = std::atoi(std::string(val).c_str());
    } else if (iequals(key, "Secure")) {
      secure = true;
    } else if (iequals(key, "HttpOnly")) {
      httponly = true;
    } else if (iequals(key, "SameSite")) {
      samesite.assign(val);
    }
  }
  // Still true for empty text, where the loop never ran.
  return !first;
}

// Adds no escaping of its own; DumpHeaders passes the result through append_line, which replaces
// line breaks.
std::string HttpCookie::dump() const {
  std::string out = name + "=" + value;
  if (!domain.empty()) out += "; Domain=" + domain;
  if (!path.empty()) out += "; Path=" + path;
  if (!expires.empty()) out += "; Expires=" + expires;
  if (max_age > 0) out += "; Max-Age=" + std::to_string(max_age);
  if (secure) out += "; Secure";
  if (httponly) out += "; HttpOnly";
  if (!samesite.empty()) out += "; SameSite=" + samesite;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Messages

std::string HttpMessage::GetHeader(std::string_view name, const std::string& defvalue) const {
  // The comparator is transparent, so the view is looked up without building a temporary string.
  auto it = headers.find(name);
  return it == headers.end() ? defvalue : it->second;
}

namespace {

// Sets a table entry, keeping the spelling under which the name was first stored.
void put_header(http_headers& table, std::string_view name, std::string_view value) {
  auto it = table.lower_bound(name);
  // lower_bound gives the first entry not less than the name; if the name is not less than it
  // either, the two are the same header. Otherwise the position is the right insertion hint and
  // saves a second search.
  if (it != table.end() && !table.key_comp()(name, it->first)) {
    it->second.assign(value);
  } else {
    table.emplace_hint(it, std::string(name), std::string(value));
  }
}

void append_number(std::string& out, int value) {
  // The longest int, "-2147483648", takes 11 characters, so to_chars cannot run out of room.
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

void append_status_line(std::string& out, unsigned short http_major, unsigned short http_minor, int status_code,
                        std::string_view status_text) {
  out += "HTTP/";
  append_number(out, http_major);
  out += '.';
  append_number(out, http_minor);
  out += ' ';
  append_number(out, status_code);
  out += ' ';
  // The text is written as it stands; SetStatusText replaces line breaks when it stores one.
  out += status_text.empty() ? std::string_view(http_status_str(status_code)) : status_text;
  out += "\r\n";
}

}  // namespace

void HttpMessage::SetHeader(std::string_view name, std::string_view value) {
  put_header(headers, name, value);
  // The list is kept in step only for ordered messages.
  if (!ordered_headers()) return;
  bool found = false;
  // The first match is overwritten where it stands, taking the new spelling, and later matches are
  // removed. Setting "A" to 9 in A:1, B:2, a:3 leaves A:9, B:2.
  for (auto it = header_list.begin(); it != header_list.end();) {
    if (!iequals(it->first, name)) {
      ++it;
    } else if (!found) {
      it->first.assign(name);
      it->second.assign(value);
      found = true;
      ++it;
    } else {
      it = header_list.erase(it);
    }
  }
  if (!found) header_list.emplace_back(std::string(name), std::string(value));
}

// The list gains an entry on each call while the table keeps just the last value. Two "Set-Cookie"
// headers thus both go out only when DumpHeaders writes in list order.
void HttpMessage::AddHeader(std::string_view name, std::string_view value) {
  header_list.emplace_back(std::string(name), std::string(value));
  put_header(headers, name, value);
}

void HttpMessage::DelHeader(std::string_view name) {
  // DumpHeaders already skips listed names the table lacks, but entries left here would reappear
  // as soon as the name was set again.
  std::erase_if(header_list, [&](const auto& entry) { return iequals(entry.first, name); });
  if (auto it = headers.find(name); it != headers.end()) headers.erase(it);
}

std::string HttpMessage::ContentType() const {
  auto it = headers.find("Content-Type");
  if (it == headers.end()) return {};
  std::string_view v = it->second;
  // "Text/HTML; charset=utf-8" is cut at the semicolon and ends up as "text/html".
  v = trim(v.substr(0, v.find(';')));
  std::string out;
  for (char c : v) out += lower(c);
  return out;
}

size_t HttpMessage::ContentLength() const {
  auto it = headers.find("Content-Length");
  // Reads leading digits only: "12abc" counts as 12, and a value without digits as 0, not as the
  // body size. http_content_length_value is the strict reader.
  if (it != headers.end()) return static_cast<size_t>(std::strtoull(it->second.c_str(), nullptr, 10));
  return body.size();
}

bool HttpMessage::IsChunked() const {
  auto it = headers.find("Transfer-Encoding");
  // Accepts chunked at any place in the list, unlike http_last_coding_chunked.
  return it != headers.end() && has_token(it->second, "chunked");
}

bool http_last_coding_chunked(std::string_view value) {
  std::string_view last;
  while (true) {
    const size_t comma = value.find(',');
    // Empty elements are passed over, so "gzip, chunked, " still ends in chunked, while "chunked,
    // gzip" does not.
    if (const std::string_view coding = trim(value.substr(0, comma)); !coding.empty()) last = coding;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return iequals(last, "chunked");
}

std::optional<uint64_t> http_content_length_value(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so the end test rejects "12 " and "12,12"; ec reports
  // values that overflow 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return value;
}

bool http_keep_alive(std::optional<std::string_view> connection, unsigned short http_major,
                     unsigned short http_minor) {
  // Tested first, so "keep-alive, close" closes.
  if (connection && has_token(*connection, "close")) return false;
  if (connection && (has_token(*connection, "keep-alive") || has_token(*connection, "upgrade"))) return true;
  // Persistence is the default from HTTP/1.1 on; 1.0, and 0.9 and 2.0 read as HTTP/1 text,
  // close unless they ask otherwise.
  return http_major > 0 && http_minor > 0;
}

bool HttpMessage::IsKeepAlive() const {
  auto it = headers.find("Connection");
  return http_keep_alive(it == headers.end() ? std::nullopt : std::optional<std::string_view>(it->second), http_major,
                         http_minor);
}

bool HttpMessage::IsUpgrade() const {
  auto it = headers.find("Connection");
  // Both headers are required; what "Upgrade" names is left to the caller.
  return it != headers.end() && has_token(it->second, "upgrade") && headers.find("Upgrade") != headers.end();
}

void HttpMessage::FillContentType() {
  if (body.empty() || (message_flags & kHeadersAsSet) != 0 || headers.find("Content-Type") != headers.end()) return;
  headers["Content-Type"] = "text/plain";
}

void HttpMessage::FillContentLength() {
  // A length already in the table stays, even one filled in by an earlier dump. If the body
  // changes between dumps, set or delete "Content-Length" first.
  if ((message_flags & kHeadersAsSet) != 0 || headers.find("Content-Length") != headers.end() || IsChunked()) return;
  // An empty response announces 0, so that its receiver need not wait for the connection to close
  // to know the body has ended.
  if (!body.empty() || type == HTTP_RESPONSE_MESSAGE) headers["Content-Length"] = std::to_string(body.size());
}

void HttpMessage::DumpHeaders(std::string& out, bool list_first) {
  FillContentType();
  FillContentLength();
  if (list_first || ordered_headers()) {
    for (const auto& [name, value] : header_list) {
      // The table decides presence: SuppressDefaultHeaders, for one, erases from the table alone,
      // and this test keeps such names out. The value written is the list's own, so repeated
      // headers keep their separate values.
      if (!writable_name(name) || headers.find(name) == headers.end()) continue;
      append_line(out, name, value);
    }
    // Then the table's names the list does not hold (a table name the list holds was written
    // above, or is not writable in any spelling). A short list is searched as it stands; a
    // long one through a set, so many headers stay linear.
    constexpr size_t kScannedList = 16;
    // Holds views into header_list, which must not change while the set is in use.
    std::set<std::string_view, StringCaseLess> listed;
    if (header_list.size() > kScannedList) {
      for (const auto& entry : header_list) listed.insert(entry.first);
    }
    auto is_listed = [&](std::string_view name) {
      if (header_list.size() > kScannedList) return listed.count(name) != 0;
      return std::any_of(header_list.begin(), header_list.end(),
                         [&](const auto& entry) { return iequals(entry.first, name); });
    };
    for (const auto& [name, value] : headers) {
      if (writable_name(name) && !is_listed(name)) append_line(out, name, value);
    }
  } else {
    for (const auto& [name, value] : headers) {
      if (writable_name(name)) append_line(out, name, value);
    }
  }
  // Cookies are kept apart from the table and the list, and each gets a line of its own.
  const char* cookie_field = type == HTTP_REQUEST_MESSAGE ? "Cookie" : "Set-Cookie";
  for (const HttpCookie& cookie : cookies) append_line(out, cookie_field, cookie.dump());
}

bool http_value_has_token(std::string_view value, std::string_view token) { return has_token(value, token); }

void http_append_chunk(std::string& out, const char* data, size_t size) {
  char size_line[32];
  // A size of 26 gives "1a". A size of 0 yields "0", CRLF, CRLF, which ends a chunked body, so an
  // empty piece of data must not be sent as an ordinary chunk.
  const int k = std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
  out.reserve(out.size() + static_cast<size_t>(k) + size + 2);
  out.append(size_line, static_cast<size_t>(k));
  out.append(data, size);
  out += "\r\n";
}

void http_dump_listed_response_head(std::string& out, unsigned short http_major, unsigned short http_minor,
                                    int status_code, std::string_view status_text,
                                    const std::vector<http_header_line>& lines) {
  append_status_line(out, http_major, http_minor, status_code, status_text);
  // Applies the same name test and escaping as DumpHeaders, which keeps the two outputs alike.
  for (const auto& [name, value] : lines) {
    if (writable_name(name)) append_line(out, name, value);
  }
  out += "\r\n";
}

// Clears the flags too, so kOrderedHeaders and kHeadersAsSet must be set again for the next
// message. The type and http_cb stay.
void HttpMessage::Reset() {
  http_major = 1;
  http_minor = 1;
  headers.clear();
  header_list.clear();
  trailers.clear();
  cookies.clear();
  body.clear();
  message_flags = 0;
}

// ---------------------------------------------------------------------------------------------
// Requests

void HttpRequest::Init() {
  method = HTTP_GET_METHOD;
  scheme = "http";
  host = "127.0.0.1";
  port = 80;
  path = "/";
  query.clear();
  timeout = 60;
  connect_timeout = 10;
  retry_count = 1;
  retry_delay = 1000;
  // Only the suppression flag survives; proxy and cancel are dropped and redirect is turned on.
  // This is why the constructor can set the flag before calling Init.
  request_flags = (request_flags & kSuppressDefaultHeaders) | kRedirect;
  if (!suppress_default_headers()) {
    headers["User-Agent"] = kDefaultUserAgent;
    headers["Accept"] = "*/*";
  }
}

// The order matters: the base Reset empties the table, and Init then puts the default headers
// back. The other way round they would be lost.
void HttpRequest::Reset() {
  HttpMessage::Reset();
  url.clear();
  Init();
}

void HttpRequest::SuppressDefaultHeaders(bool suppress) {
  set_flag(kSuppressDefaultHeaders, suppress);
  if (suppress) {
    // Removes the two headers whatever their value, including ones the caller set.
    if (auto it = headers.find("User-Agent"); it != headers.end()) headers.erase(it);
    if (auto it = headers.find("Accept"); it != headers.end()) headers.erase(it);
  } else {
    // Restores only what is absent, so a "User-Agent" set in the meantime is kept.
    if (headers.find("User-Agent") == headers.end()) headers["User-Agent"] = kDefaultUserAgent;
    if (headers.find("Accept") == headers.end()) headers["Accept"] = "*/*";
  }
}

void HttpRequest::ParseUrl() {
  std::string_view rest = url;
  const size_t sep = rest.find("://");
  const size_t first_slash = rest.find('/');
  if (sep != std::string_view::npos && (first_slash == std::string_view::npos || sep < first_slash)) {
    scheme.assign(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
    const size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // User information before the last '@' is dropped and does not reach the host or "Host".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port_text;
    // A bracketed IPv6 address has colons of its own, so the port is sought only after the
    // bracket: "[::1]:8080" gives host "::1" and port text "8080".
    if (!authority.empty() && authority.front() == '[') {
      const size_t close = authority.find(']');
      host.assign(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
        port_text = authority.substr(close + 2);
      }
    } else {
      const size_t colon = authority.rfind(':');
      host.assign(authority.substr(0, colon));
      if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    // Inside the absolute-URL branch on purpose: a relative URL keeps the port it had.
    port = port_text.empty() ? default_port(scheme) : std::atoi(std::string(port_text).c_str());
  }
  // The fragment goes before '?' is searched, so "/a#b?c" has the path "/a" and no query.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t q = rest.find('?');
  path.assign(rest.substr(0, q));
  if (path.empty()) path = "/";
  query.assign(q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1));
  // An existing "Host" is kept, even when the URL now names another host; delete it before reusing
  // the headers for a different one.
  if (headers.find("Host") == headers.end()) {
    std::string value = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != default_port(scheme)) value += ":" + std::to_string(port);
    headers["Host"] = value;
  }
}

std::string HttpRequest::FullPath() const { return query.empty() ? path : path + "?" + query; }

bool HttpRequest::IsHttps() const {
  // The URL is checked as well because scheme follows it only once ParseUrl has run.
  return scheme.compare(0, 5, "https") == 0 || url.compare(0, 8, "https://") == 0;
}

std::string HttpRequest::Dump(bool with_headers, bool with_body) {
  // Rewrites path and query from the URL, so values assigned to those fields directly do not reach
  // the request line. It must precede DumpHeaders, which writes the "Host" set here.
  ParseUrl();
  std::string out;
  out.reserve(256 + (with_body ? body.size() : 0));
  out += Method();
  out += ' ';
  // A proxy needs the whole URL to know where to forward the request; a server gets just the path
  // and query.
  out += proxy() ? url : FullPath();
  char version[32];
  std::snprintf(version, sizeof version, " HTTP/%d.%d\r\n", http_major, http_minor);
  out += version;
  if (with_headers) DumpHeaders(out);
  out += "\r\n";
  if (with_body) out += body;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Responses

void HttpResponse::SetStatusText(std::string_view text) {
  status_text.assign(text);
  // append_status_line does no escaping, so a line break kept here would end the status line
  // early.
  for (char& c : status_text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
}

std::string HttpResponse::status_message() const {
  return status_text.empty() ? std::string(http_status_str(status_code)) : status_text;
}

// Also turns the suppression of "Date" off again.
void HttpResponse::Reset() {
  HttpMessage::Reset();
  status_code = 200;
  status_text.clear();
  response_flags = 0;
}

std::string HttpResponse::Dump(bool with_headers, bool with_body) {
  std::string out;
  out.reserve(256 + (with_body ? body.size() : 0));
  append_status_line(out, http_major, http_minor, status_code, status_text);
  if (with_headers) {
    // Assigned, not just filled in, so each dump refreshes the table's value. kHeadersAsSet does
    // not prevent it; only the suppression flag does.
    if (!suppress_date()) headers["Date"] = http_cached_date();
    DumpHeaders(out);
  }
  // The empty line ends the head and is written even when the headers are left out.
  out += "\r\n";
  if (with_body) out += body;
  return out;
}
