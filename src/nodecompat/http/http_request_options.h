#pragma once

// The options object of http.request and http.get read into the native request record:
// the protocol checked against the module's, options the transport cannot honour refused,
// each supported option validated with Node's codes, the URL's parts overridden and the
// URL rebuilt, then headers, credentials, agent and TLS material.

#include <quickjs.h>

#include <string>
#include <string_view>

#include "nodecompat/http_mgr/http_mgr_types.h"
#include "nodecompat/http/http_records.h"

namespace NodeCompat::Qjs {

// The URL an options object names: its `url` or `href`, else one composed from protocol,
// host name, port and path ("localhost" and "/" when they are missing).
std::string request_url_from_options(JSContext* ctx, JSValueConst options, std::string_view default_protocol);

// Fills `record` from the options; `entries` and `join_duplicate_headers` may be null.
// Throws the Node error of the first bad option.
void read_request_options(JSContext* ctx, JSValueConst options, HttpRequestOptions& record,
                          std::string_view protocol, HeaderEntryList* entries, bool* join_duplicate_headers);

// cert, key, ca and rejectUnauthorized of an options object; nothing for a non-object.
void read_tls_request_options(JSContext* ctx, JSValueConst options, HttpRequestOptions* record);

}  // namespace NodeCompat::Qjs
