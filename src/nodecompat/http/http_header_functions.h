#pragma once

// Header names and values as the http natives share them: names compared in lower case,
// a fixed set of headers that keep only their first incoming value, "; " between cookie
// values and ", " between all others.

#include <quickjs.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/value.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/http_mgr/http_event.h"
#include "nodecompat/http/http_records.h"

namespace NodeCompat::Qjs {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Whether a key of the table, lower-cased, equals the lower-case name.
bool has_header_name_ignoring_case(const HeaderMap& headers, std::string_view lower_name);
// Membership in the 18 single-value header names (the name is not lower-cased here).
bool is_single_value_header(std::string_view lower_name);

// The event's rawHeaders, or one pair per entry of its header map when those are empty.
HeaderPairs header_pairs_of(const HttpEvent& event);
// The same without copying the event's rawHeaders: `held` keeps the pairs made otherwise.
const HeaderPairs& header_pairs_ref(const HttpEvent& event, HeaderPairs& held);
// The first value whose lower-cased name equals the name; empty when none.
std::string find_header_value_ignoring_case(const HttpEvent& event, std::string_view lower_name);

// An object without prototype: every lower-cased name to the array of its values.
qjs::Value build_headers_distinct(JSContext* ctx, const HeaderPairs& pairs);
// The response's header names (lower-case, or raw with `raw`) in first-set order.
qjs::Value header_names_array(JSContext* ctx, const HttpResponseEntry& entry, bool raw);
qjs::Value string_vector_to_array(JSContext* ctx, const std::vector<std::string>& texts);
// One header value as text; arrays are joined ("; " for cookie, else ", "). undefined
// throws the TypeError "ERR_HTTP_INVALID_HEADER_VALUE".
std::string header_value_to_text(JSContext* ctx, std::string_view name, JSValueConst value);

// "ERR_HTTP_CONTENT_LENGTH_MISMATCH" for a body of `written` bytes under a declared length.
NodeErrorInfo make_content_length_mismatch_error(uint64_t written, uint64_t declared);

// The parts of a client request's URL: the scheme with ":" in lower case, the user
// information as written, the host without brackets, the port (0 when none) and the path
// with query and fragment.
struct RequestUrlParts {
  std::string protocol;
  std::string auth;
  std::string hostname;
  int32_t port = 0;
  std::string path;
  bool valid = false;  // false when the text is no usable absolute URL
};
// protocol//[auth@]host[:port]path, an IPv6 host in brackets, "/" for an empty path.
std::string format_request_url(const RequestUrlParts& parts);

}  // namespace NodeCompat::Qjs
