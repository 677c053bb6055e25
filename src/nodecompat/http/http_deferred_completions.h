#pragma once

// A script's own `lookup` for a client request: called with the request's host name, and
// its callback (or its throw) completes the native request's name resolution. The
// deferred stream completions the natives share are in http_native_binding.h.

#include <quickjs.h>

#include <cstdint>
#include <memory>

#include "engine/qjs.h"
#include "nodecompat/http_mgr/http_mgr_types.h"

namespace NodeCompat::Qjs {

void start_request_lookup(const std::shared_ptr<qjs::Context>& context, int32_t request_id, uint64_t generation,
                          const HttpRequestOptions& options, const qjs::Value& lookup);

// The callback handed to the lookup: (error, address, family), bound to the request and
// its generation, so a late answer for a request that is gone changes nothing.
qjs::Value make_request_lookup_callback(const std::shared_ptr<qjs::Context>& context, int32_t request_id,
                                        uint64_t generation);

}  // namespace NodeCompat::Qjs
