#pragma once

#include <memory>

#include "engine/qjs_fwd.h"
#include "engine/value.h"
#include "modules/system_http/system_http_request.h"

namespace NodeCompat::Qjs {

// One outstanding request of a context: the transport's handle and the promise's
// resolving functions.
struct PendingSystemHttpRequest {
  std::shared_ptr<SystemHttp::Request> request;
  qjs::Value resolve;
  qjs::Value reject;
};

// The system_http module object: { request(options) -> Promise }. Throws qjs::exception
// when the engine cannot build it.
qjs::Value build_system_http_request(const std::shared_ptr<qjs::Context>& context);

// Settles the promises of the context's finished requests on its own thread; answers
// how many were settled.
int dispatch_system_http_results(std::shared_ptr<qjs::Context> context);
bool has_ready_system_http_results(JSContext* ctx);
// Drops the context's outstanding requests without settling them (every context of the
// calling thread for an empty pointer).
void release_system_http_owner(std::shared_ptr<qjs::Context> context);

// Fills the loop's system HTTP slot with the three steps above (its turn comes just before
// the http module's).
void install_system_http_loop_hooks();

}  // namespace NodeCompat::Qjs
