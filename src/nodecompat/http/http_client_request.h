#pragma once

// The client request objects scripts get from http.request and http.get: a Duplex whose
// state and methods are its own properties, every method a native the context's requests
// share, acting on the request whose id its object carries (never holding the object), so
// the per-thread request table is the one link from id to object. Also the natives
// `request` and `get` of the module object that create them.

#include <quickjs.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>

#include "engine/qjs.h"
#include "nodecompat/http_mgr/http_mgr_types.h"
#include "nodecompat/http/http_native_binding.h"

namespace NodeCompat::Qjs {

// A new request object for a request the manager has just created; the natives of
// install_client_request_natives are on it. Its prototype is the script class's affair.
qjs::Value new_client_request_object(const std::shared_ptr<qjs::Context>& context, int32_t request_id,
                                     uint64_t generation, const HttpRequestOptions& options);

// The natives every request of the context shares: its header, stream, socket and control
// methods in the order of kClientRequestNatives, then its `_read` (at kRequestRead).
constexpr size_t kRequestRead = std::size(kClientRequestNatives);
const KeyedMethodSet& client_request_method_set(const std::shared_ptr<qjs::Context>& context);

// Sets the header, stream, socket and control methods on one request object as own
// properties in their fixed order, and the request's id and generation they act on.
void install_client_request_natives(JSContext* ctx, JSValueConst object, const KeyedMethodSet& natives,
                                    int32_t request_id, uint64_t generation);

// What an AbortSignal's 'abort' does to a request that is still in the table: marks it
// aborted, drops the native request and destroys the stream with an AbortError.
void abort_request_on_signal(const std::shared_ptr<qjs::Context>& context, int32_t request_id);

// The module object's `request` (or, with `get`, `get`, which also ends the request).
qjs::Value make_client_request_native(const ModuleCapture& capture, bool get);

}  // namespace NodeCompat::Qjs
