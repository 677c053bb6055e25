#pragma once

// URL texts split into components, put back together, and the query-string codec of
// URLSearchParams. This is a component splitter, not a WHATWG parser: every component is
// kept exactly as written (no lower-casing, no percent-encoding, no dot-segment removal,
// no default ports), so what a script stores is what it reads back. Pure functions over
// byte texts; nothing here throws or touches the engine.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace NodeCompat {

struct UrlRecord {
  std::string protocol;  // scheme with its ":" (empty only for an empty scheme)
  std::string username;
  std::string password;
  std::string hostname;  // may hold brackets and, for "[...]:port", the port as well
  std::string port;      // as written, not checked to be digits
  std::string pathname;  // begins with "/" when the parser made it
  std::string search;    // empty or "?..."
  std::string hash;      // empty or "#..."

  bool operator==(const UrlRecord&) const = default;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// An absolute URL ("scheme:..."), or a relative reference resolved against `base`.
std::optional<UrlRecord> parse_url(std::string_view input, std::optional<std::string_view> base = std::nullopt);
std::optional<UrlRecord> parse_absolute_url(std::string_view input);
// What scripts see as href.
std::string serialize_url(const UrlRecord& url);
// hostname, then ":port" when there is a port.
std::string url_host(const UrlRecord& url);
// Splits a host text into `hostname` and `port`. A bracketed address keeps its brackets
// and takes ":digits" after its "]" as the port; otherwise the last ":" splits the text
// when it stands at `first_colon` or later. Returns false (nothing set) when the text has
// no port.
bool split_host_port(std::string_view text, size_t first_colon, std::string& hostname, std::string& port);
// "scheme://host" when both are present, else the empty text.
std::string url_origin(const UrlRecord& url);

std::string normalize_url_protocol(std::string_view text);
std::string normalize_url_pathname(std::string_view text);
std::string normalize_url_search(std::string_view text);
std::string normalize_url_hash(std::string_view text);

// The non-empty segments of a path; with `drop_last` the last one goes too unless the
// path ends with "/".
std::vector<std::string> split_path_segments(std::string_view path, bool drop_last);
// A relative path merged onto the directory of `base_path`, "." and ".." resolved.
std::string resolve_relative_path(std::string_view base_path, std::string_view relative);

QueryPairs parse_query_pairs(std::string_view query);
std::string serialize_query_pairs(const QueryPairs& pairs);
// application/x-www-form-urlencoded, one name or value at a time.
std::string form_decode(std::string_view text);
// %XX escapes decoded; an escape that is not one stays as written.
std::string percent_decode(std::string_view text);
std::string form_encode(std::string_view text);

}  // namespace NodeCompat
