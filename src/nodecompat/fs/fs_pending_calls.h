#pragma once

// The script-thread side of asynchronous fs: which callback or promise waits for each
// request, the keep-alive handle that holds the loop open meanwhile, and the loop turn's
// delivery of finished requests. Everything here runs on the thread of the context.

#include <quickjs.h>

#include <cstdint>
#include <memory>

#include "engine/value.h"
#include "nodecompat/fs/fs_requests.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

namespace fs_internal {

// A fresh request id in 1..2^31-1, never one still pending in the context.
uint32_t next_fs_request_id(JSContext* ctx);

// Records the callback (with the caller's buffer and offset when `buffer` is not
// undefined: fs.read and fs.write), keeps the loop alive and queues the request. When the
// pool refuses it, the record and the keep-alive go again before the error is thrown.
// `void_result` calls the callback with the error alone (a whole-file write).
void submit_fs_callback_request(qjs::Context& context, FsRequest request, const qjs::Value& callback,
                                const qjs::Value& buffer, int64_t offset, bool void_result = false);
// How a synchronous form names what failed: as every form of the call does, or by the
// descriptor alone, as the functions that take a descriptor number do.
enum class SyncErrorNames { as_completed, by_descriptor };
// Runs the request at once on the calling thread, as a synchronous function does: returns
// its completion or throws its error.
FsCompletion complete_fs_request_now(qjs::Context& context, FsRequest request,
                                     SyncErrorNames names = SyncErrorNames::as_completed);
// The same, giving the script value of its result.
qjs::Value run_fs_request_now(qjs::Context& context, FsRequest request,
                              SyncErrorNames names = SyncErrorNames::as_completed);
// The same for the promise forms; returns the promise. `void_result` resolves writes
// with undefined. Throws qjs::exception when the engine cannot make the promise.
qjs::Value submit_fs_promise_request(qjs::Context& context, FsRequest request, const qjs::Value& buffer,
                                     int64_t offset, bool void_result);
// The pending record of a request of the context, or undefined.
qjs::Value pending_fs_record(JSContext* ctx, uint32_t id);
// Releases every pending call of the context without calling anything.
void drop_pending_fs_calls(JSContext* ctx);

}  // namespace fs_internal

// The loop's fs drain: delivers the context's finished requests in filing order and
// returns how many were delivered.
int drain_fs_completions(const std::shared_ptr<qjs::Context>& context);
// True while finished requests wait for the context (running ones hold their keep-alive).
bool fs_has_pending_work(JSContext* ctx);
// The context goes: its requests are forgotten, nothing more is called or settled, and
// its descriptors are released.
void cleanup_fs_context(const std::shared_ptr<qjs::Context>& context);
// Fills the loop's fs slot; once, before any context runs.
void install_fs_loop_hooks();

}  // namespace NodeCompat::Qjs
