/*
 * Splits URLs and query strings into plain records and joins them again, without throwing on
 * malformed text. A parsed record keeps the marks with its parts: ":" ends the protocol, "?" and
 * "#" begin a non-empty search and hash, and "/" begins the pathname. The serializers run the same
 * normalizers again, so a field set without its mark still comes out right. Relative input is
 * resolved by parsing the base and replacing its tail.
 */
#include "nodecompat/data/url_record.h"

#include "common/hex_digit.h"

namespace NodeCompat {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

using plim::hex_value;

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Empty text stays empty, so an absent search or hash adds no lone mark, and text that has the
// prefix is unchanged, so applying this twice is harmless.
std::string with_prefix(std::string_view text, char prefix) {
  if (text.empty()) return {};
  if (text.front() == prefix) return std::string(text);
  return prefix + std::string(text);
}

// Cuts `rest` at the first `mark` and returns the text from the mark on (empty when
// there is none).
std::string take_tail(std::string_view& rest, char mark) {
  const size_t at = rest.find(mark);
  if (at == std::string_view::npos) return {};
  std::string tail(rest.substr(at));
  rest = rest.substr(0, at);
  return tail;
}

// True when the input begins with a scheme: a letter, then letters, digits, "+", "-" or
// "." up to a ":".
bool has_scheme(std::string_view input) {
  // A "/" before the colon ends the search, so "a/b:c" counts as relative.
  if (input.empty() || !is_alpha(input[0])) return false;
  for (size_t i = 1; i < input.size(); ++i) {
    const char c = input[i];
    if (c == ':') return true;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

}  // namespace

std::string normalize_url_protocol(std::string_view text) {
  if (text.empty() || text.back() == ':') return std::string(text);
  return std::string(text) + ':';
}

std::string normalize_url_pathname(std::string_view text) {
  if (text.empty()) return "/";
  return with_prefix(text, '/');
}

std::string normalize_url_search(std::string_view text) { return with_prefix(text, '?'); }

std::string normalize_url_hash(std::string_view text) { return with_prefix(text, '#'); }

std::optional<UrlRecord> parse_absolute_url(std::string_view input) {
  const size_t colon = input.find(':');
  if (input.empty() || colon == std::string_view::npos) return std::nullopt;
  UrlRecord url;
  if (colon > 0) url.protocol = std::string(input.substr(0, colon)) + ':';
  std::string_view rest = input.substr(colon + 1);
  std::string_view remainder = rest;
  if (rest.size() >= 2 && rest.starts_with("//")) {
    const std::string_view after = rest.substr(2);
    // The authority ends at the first of these marks, so an "@" or ":" in the path, query or hash
    // is not taken for userinfo or a port.
    const size_t end = after.find_first_of("/?#");
    std::string_view authority = after.substr(0, end);
    remainder = end == std::string_view::npos ? std::string_view() : after.substr(end);
    // The last "@" separates the host, while the first ":" before it separates the password:
    // "u@x:p@h" gives user "u@x", password "p" and host "h".
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      const size_t split = userinfo.find(':');
      url.username = std::string(userinfo.substr(0, split));
      if (split != std::string_view::npos) url.password = std::string(userinfo.substr(split + 1));
    }
    // False means no port was split off and both outputs are untouched, so the whole authority is
    // the hostname.
    if (!split_host_port(authority, 0, url.hostname, url.port)) url.hostname = std::string(authority);
  }
  // The hash must be cut before the search: a "?" after "#" belongs to the hash, and "/a#b?c" has
  // no search.
  url.hash = take_tail(remainder, '#');
  url.search = take_tail(remainder, '?');
  url.pathname = normalize_url_pathname(remainder);
  return url;
}

std::optional<UrlRecord> parse_url(std::string_view input, std::optional<std::string_view> base) {
  // Input with its own scheme ignores the base altogether.
  if (has_scheme(input)) return parse_absolute_url(input);
  if (!base) return std::nullopt;
  std::optional<UrlRecord> url = parse_absolute_url(*base);
  if (!url) return std::nullopt;
  url->hash = take_tail(input, '#');
  url->search = take_tail(input, '?');
  // `input` has lost its hash and search by now. If nothing is left, as with "?x=1", the base's
  // pathname is kept.
  if (!input.empty()) {
    url->pathname = input.front() == '/' ? std::string(input) : resolve_relative_path(url->pathname, input);
  }
  return url;
}

std::string serialize_url(const UrlRecord& url) {
  std::string out = normalize_url_protocol(url.protocol);
  out += "//";
  if (!url.username.empty()) {
    out += url.username;
    if (!url.password.empty()) out += ':' + url.password;
    out += '@';
  }
  out += url_host(url);
  out += normalize_url_pathname(url.pathname);
  out += normalize_url_search(url.search);
  out += normalize_url_hash(url.hash);
  return out;
}

// Splits at the last ":", or after a bracketed host, whose own colons must not count: "[::1]:8080"
// gives "[::1]" and "8080", while "[::1]" alone returns false. In the unbracketed case a last
// colon before `first_colon` is refused too. The outputs are written only on success.
bool split_host_port(std::string_view text, size_t first_colon, std::string& hostname, std::string& port) {
  const size_t bracket = text.find(']');
  if (bracket != std::string_view::npos) {
    const std::string_view tail = text.substr(bracket + 1);
    if (text.front() != '[' || tail.empty() || tail.front() != ':' ||
        tail.find_first_not_of("0123456789", 1) != std::string_view::npos) {
      return false;
    }
    hostname = std::string(text.substr(0, bracket + 1));
    port = std::string(tail.substr(1));
    return true;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon < first_colon) return false;
  hostname = std::string(text.substr(0, colon));
  port = std::string(text.substr(colon + 1));
  return true;
}

std::string url_host(const UrlRecord& url) {
  if (url.port.empty()) return url.hostname;
  return url.hostname + ':' + url.port;
}

std::string url_origin(const UrlRecord& url) {
  if (url.protocol.empty() || url.hostname.empty()) return {};
  return normalize_url_protocol(url.protocol) + "//" + url_host(url);
}

std::vector<std::string> split_path_segments(std::string_view path, bool drop_last) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) segments.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  // The last segment is dropped as a file name unless the path ends in "/": "/a/b" leaves a, and
  // "/a/b/" leaves both.
  if (drop_last && !segments.empty() && !path.ends_with('/')) segments.pop_back();
  return segments;
}

// Resolves against the base's directory. With "/docs/a/b.html" and "../c.png", the base leaves
// docs and a, ".." removes a, and the result is "/docs/c.png". A ".." at the root has no effect.
std::string resolve_relative_path(std::string_view base_path, std::string_view relative) {
  std::vector<std::string> segments = split_path_segments(base_path.empty() ? "/" : base_path, true);
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view piece = relative.substr(start, end - start);
    if (piece == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!piece.empty() && piece != ".") {
      segments.emplace_back(piece);
    }
    start = end + 1;
  }
  std::string out = "/";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  return out;
}

QueryPairs parse_query_pairs(std::string_view query) {
  QueryPairs pairs;
  if (query.starts_with('?')) query.remove_prefix(1);
  // Without this return the loop below would run once on the empty text and add a pair of empty
  // strings.
  if (query.empty()) return pairs;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    // Pieces are split before they are decoded, so an escaped "&" or "=" stays data: "q=a%26b+c"
    // gives "q" and "a&b c". Only the first "=" counts, so "a=b=c" has the value "b=c". Repeated
    // names stay separate pairs in their order.
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(piece), std::string());
    } else {
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
    start = end + 1;
  }
  return pairs;
}

// No leading "?" is added, and a pair with an empty value still gets its "=", so "x" parsed and
// written again becomes "x=".
std::string serialize_query_pairs(const QueryPairs& pairs) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out += '&';
    first = false;
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

namespace {

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". An incomplete or invalid escape
// is copied as it stands, unlike in decode_file_url_path, which fails on it.
std::string decode_escapes(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string form_decode(std::string_view text) { return decode_escapes(text, true); }

std::string percent_decode(std::string_view text) { return decode_escapes(text, false); }

// A space becomes "+" and a real "+" becomes "%2B", which keeps the two apart when form_decode
// reads them back.
std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kUpperHex[byte >> 4];
      out += kUpperHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace NodeCompat
