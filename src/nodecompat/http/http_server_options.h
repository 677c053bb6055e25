#pragma once

// The options of http.createServer and https.createServer read into the server record,
// the TLS material they carry, and the port argument of listen.

#include <quickjs.h>

#include <memory>
#include <optional>
#include <string>

#include "engine/value.h"
#include "nodecompat/http_mgr/http_mgr_types.h"
#include "nodecompat/http/http_native_binding.h"

namespace NodeCompat::Qjs {

// Throws the Node error of the first bad option, before any server exists. TLS options
// are read only for https; every TLS option the server cannot honour is refused.
HttpServerOptions parse_server_options(JSContext* ctx, JSValueConst options, bool https);
// An integer option in 0..2147483647; undefined gives the default.
int32_t read_int_option(JSContext* ctx, JSValueConst options, const char* name, int32_t fallback);
// PEM text from a string, bytes, or a (nested) array of them joined by line feeds.
std::string read_tls_material(JSContext* ctx, JSValueConst value, const std::string& name);
// A string's UTF-8 text or the bytes of a buffer-like value; false when there are none.
bool value_to_bytes_text(JSContext* ctx, JSValueConst value, std::string& out);
// The length value_to_bytes_text would give, without copying the bytes; none where it
// gives none.
std::optional<size_t> value_bytes_length(JSContext* ctx, JSValueConst value);
// Stores the option's first value in the server's record and makes it a live accessor of
// the server object; nothing without a record.
void define_server_option_accessor(const std::shared_ptr<qjs::Context>& context, JSValueConst server,
                                   int32_t server_id, const char* name, double value, ServerOptionIndex index);
// A port in 0..65535 from a number or a numeric string.
int32_t validate_listen_port(JSContext* ctx, JSValueConst value, const std::string& name);

}  // namespace NodeCompat::Qjs
