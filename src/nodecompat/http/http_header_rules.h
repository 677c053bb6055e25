#pragma once

// Node's header rules: names are HTTP tokens, values hold no control bytes but tab,
// arrays become several header lines, and incoming duplicates are dropped, joined or
// collected by name.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/value.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/http/http_records.h"

namespace NodeCompat::Qjs {

// The text with A-Z lower-cased; every other byte unchanged.
std::string lower_ascii_copy(std::string_view text);

// Empty when the name is a non-empty HTTP token.
std::optional<NodeErrorInfo> check_header_name(std::string_view name);
// TypeError "ERR_INVALID_HTTP_TOKEN": <label> must be a valid HTTP token ["<value>"].
NodeErrorInfo make_invalid_http_token_error(std::string_view label, std::string_view value);
// Empty when no byte is a control byte other than tab, and none is DEL.
std::optional<NodeErrorInfo> check_header_value(std::string_view name, std::string_view value);
// A status line's reason phrase: no control character (CR and LF among them), which would end
// the line early and let the text add header lines of its own.
std::optional<NodeErrorInfo> check_status_message(std::string_view message);

// The record of one header as a script gives it; throws the Node error of a bad value.
HttpHeaderRecord make_header_entry(JSContext* ctx, const std::string& name, const qjs::Value& value);
// What getHeader shows: the script's own value when held, else one made from the texts.
qjs::Value header_entry_to_value(JSContext* ctx, const HttpHeaderRecord& entry);

// Reads a script headers object into the map (joined texts under the name as spelled)
// and, when given, the entry list (records under the lower-case name). Non-objects are
// ignored; a bad name or value throws, keeping what was stored before it.
void read_headers_object(JSContext* ctx, const qjs::Value& headers, HeaderMap& map,
                         HeaderEntryList* entries);

// The `headers` or `trailers` object of an incoming message.
qjs::Value build_headers_object(JSContext* ctx, const std::vector<std::pair<std::string, std::string>>& pairs,
                                bool join_duplicate_headers);

// An object without prototype; throws qjs::exception when the engine fails.
qjs::Value new_null_prototype_object(JSContext* ctx);

// False for the methods that carry no body by default (GET, HEAD, DELETE, OPTIONS,
// TRACE, CONNECT, in any letter case).
bool uses_chunked_encoding_by_default(std::string_view method);

}  // namespace NodeCompat::Qjs
