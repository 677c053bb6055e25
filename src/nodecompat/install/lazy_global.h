#pragma once

#include <memory>

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// Defines the globals whose classes cost a module load (Buffer, TextEncoder, TextDecoder,
// URL, URLSearchParams, AbortController, AbortSignal, crypto; Event, EventTarget,
// MessageEvent, CloseEvent, Blob and WebSocket, which one script installs together) as
// accessors that build them on first use, so a context that never touches them never pays
// for them. The first read installs the value and leaves the property as Node.js leaves
// it: a plain data property (writable, configurable, not enumerable) for the classes, an
// enumerable getter for `crypto`. An assignment before the first read replaces the
// accessor with the assigned value. Needs the context's module loader.
void define_lazy_globals(const std::shared_ptr<qjs::Context>& context);

}  // namespace NodeCompat::Qjs
