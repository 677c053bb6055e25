#pragma once

// Node's call shapes of http.request and http.get turned into one native request record:
// a URL string, a URL-like object or an options object, then options and a callback. The
// URL is split and checked here, the automatic Host and Authorization headers are added,
// and the header lines are laid out as they go on the wire. Every failure is a Node-style
// error thrown before anything native exists.

#include <quickjs.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/qjs.h"
#include "nodecompat/http_mgr/http_mgr_types.h"
#include "nodecompat/http/http_header_functions.h"
#include "nodecompat/http/http_records.h"

namespace NodeCompat::Qjs {

// What the request natives need besides the native record: the values that stay on the
// script side.
struct NormalizedRequest {
  HttpRequestOptions options;
  qjs::Value callback;  // a function, or empty
  qjs::Value signal;    // any value but undefined, checked when attached
  qjs::Value lookup;    // a function, or empty
  HeaderEntryList headerEntries;
  bool joinDuplicateHeaders = false;
};

// Reads the argument list; `protocol` is the module's ("http:" or "https:"). An empty list
// leaves the URL empty, which the request natives refuse.
NormalizedRequest normalize_request_arguments(const std::shared_ptr<qjs::Context>& context,
                                              const std::vector<qjs::Value>& args, std::string_view protocol);

// Never throws: a text that is no usable absolute URL gives `valid` false.
RequestUrlParts split_request_url(std::string_view url);
// The Authorization value for "user:password" as a URL carries it: each part
// percent-decoded, then base64 after "Basic ".
std::string url_credentials_header(std::string_view auth);
// The Authorization value for credentials given as they are meant.
std::string basic_credentials_header(std::string_view credentials);

// Throw the Node error of an empty or unusable host name, or of a path with bytes that
// would have to be escaped on the request line.
void check_request_hostname(JSContext* ctx, std::string_view hostname);
void check_request_path(JSContext* ctx, std::string_view path);

// "https" for the https module, "http" otherwise: the head of the natives' own messages.
std::string http_module_word(std::string_view protocol);

// Connects an AbortSignal to the request: its 'abort' aborts the request, and a signal
// that is already aborted aborts it on a microtask after the current call.
void attach_request_abort_signal(const std::shared_ptr<qjs::Context>& context, int32_t request_id,
                                 const qjs::Value& signal);

}  // namespace NodeCompat::Qjs
