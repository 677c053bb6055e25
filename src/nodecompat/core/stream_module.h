#pragma once

#include <quickjs.h>

#include <memory>

#include "engine/value.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

enum class StreamKind : int { Stream = 0, Readable = 1, Writable = 2, Duplex = 3, Transform = 4, PassThrough = 5 };

// The `stream` builtin, evaluated on first use with the context's EventEmitter class and
// cached until cleanup_stream_module.
qjs::Value build_stream_module(const std::shared_ptr<qjs::Context>& context);
void cleanup_stream_module(JSContext* ctx);
// A kind above 5 throws std::out_of_range.
qjs::Value get_stream_class(const std::shared_ptr<qjs::Context>& context, StreamKind kind);
// A Duplex made without options for a native owner that closes it by its own rules: the
// stream does not destroy it when both sides are done, nor on a misuse such as a write
// after end (which it reports as 'error').
qjs::Value new_duplex(const std::shared_ptr<qjs::Context>& context);
qjs::Value new_duplex_with_options(const std::shared_ptr<qjs::Context>& context, JSValueConst options);
// Gives `object`, a copy of a Duplex made by new_duplex (one that already has every own
// field such a Duplex has), what new_duplex gives each stream of its own: a new listener
// table and new readable and writable states. Cheaper than running the constructor on it,
// which checks and builds every field again.
void renew_duplex(const std::shared_ptr<qjs::Context>& context, JSValueConst object);
bool inherit_duplex(const std::shared_ptr<qjs::Context>& context, JSValueConst constructor);

// Stream calls from native code. Each returns the call's result, owned by the caller,
// or the exception marker (a null context or a stream that is no object gives the marker
// without a new exception).
JSValue call_stream_method(JSContext* ctx, JSValueConst stream, const char* method, int argc, JSValueConst* argv);
JSValue push_stream_chunk(JSContext* ctx, JSValueConst stream, JSValueConst chunk);
JSValue push_stream_end(JSContext* ctx, JSValueConst stream);
JSValue destroy_stream(JSContext* ctx, JSValueConst stream, JSValueConst error);
// Marks a readable stream made natively to be destroyed once its 'end' has been emitted
// (after the listeners of 'end'), as a stream whose other side has nothing to finish is.
void destroy_after_end(JSContext* ctx, JSValueConst stream);
JSValue call_write_callback(JSContext* ctx, JSValueConst callback);
JSValue call_write_callback_with_error(JSContext* ctx, JSValueConst callback, JSValueConst error);

}  // namespace NodeCompat::Qjs
