#pragma once

// ArrayBuffer memory shared between the engine and the host beyond the engine's own
// allocations: bytes lent to a writer on another thread without a copy (while the writer
// holds them, neither the buffer's collection nor its detach or transfer frees them), and
// bytes adopted from another thread, which the engine counts as its own.

#include <quickjs.h>

#include <cstddef>
#include <cstdint>

extern "C" {
struct QjsSharedBytes;

// The engine's own management of an ArrayBuffer's memory, for a block from js_malloc handed
// to JS_NewArrayBuffer: such a buffer is one the engine can lend.
void* qjs_engine_array_buffer_realloc(JSRuntime* rt, void* opaque, void* ptr, size_t size);

// Bytes the engine did not allocate but one of its buffers holds (memory adopted from
// another thread): counted with the engine's own, so that they pace its collections too.
void qjs_count_held_bytes(JSRuntime* rt, size_t added, size_t removed);

// Script thread. A share of the bytes of the ArrayBuffer `obj`, with where they begin and
// their count; null when they cannot be lent (a detached, shared, resizable or small
// buffer, memory the engine does not own, or an allocator other than malloc): the caller
// then copies. The bytes stay valid until the share is released.
QjsSharedBytes* qjs_share_array_buffer(JSContext* ctx, JSValueConst obj, uint8_t** data, size_t* length);
// Any thread, once per share; the last release of bytes the buffer has let go frees them.
void qjs_release_shared_bytes(QjsSharedBytes* shared);
}
