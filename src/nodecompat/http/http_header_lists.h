#pragma once

// Operations on the header lists of requests, responses and events: flat raw arrays,
// the ordered entry list keyed by lower-case name, name arrays, joined values, the
// response's Content-Length, and the head-sent reads the header natives check first.

#include <quickjs.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/value.h"
#include "nodecompat/http/http_header_functions.h"
#include "nodecompat/http/http_records.h"

namespace NodeCompat::Qjs {

// [name0, value0, name1, value1, ...] with the names as received.
qjs::Value new_raw_header_array(const std::shared_ptr<qjs::Context>& context, const HeaderPairs& pairs);
// Replaces the record of the same lower-case name where it stands, else appends.
void set_header_entry(HeaderEntryList& list, HttpHeaderRecord entry);
// The request's header names in first-set order: lower-case, or as written with `raw`.
qjs::Value new_header_name_array(const std::shared_ptr<qjs::Context>& context, const HttpRequestEntry& entry,
                                 bool raw);
// The values joined with "; " under the key "cookie", else ", ".
std::string join_header_values(const std::string& key, const HttpHeaderRecord& entry);
std::string join_values(const std::string& key, const std::vector<std::string>& values);
// Hands one header of a list to the native request: a non-cookie array as its list of
// values, everything else as one joined text. True when the request took it.
bool push_request_header(int32_t request_id, const std::string& key, const HttpHeaderRecord& entry);
// The response's Content-Length when it is plain decimal digits within 64 bits.
std::optional<uint64_t> parse_content_length(const HttpResponseEntry& entry);

// `headersSent` of the request object; true without a record, so a request whose record
// is gone is treated like one whose head went out.
bool client_headers_sent(const HttpRequestEntry* entry);
bool response_headers_sent(JSContext* ctx, const HttpResponseEntry& entry);
bool response_strict_content_length(JSContext* ctx, const HttpResponseEntry& entry);

}  // namespace NodeCompat::Qjs
