#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/value.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// A new `fs/promises` object for the context: the promise forms in the module's member
// order. Throws qjs::exception on engine failure.
qjs::Value build_fs_promises_module(const std::shared_ptr<qjs::Context>& context);

// A new FileHandle object for a descriptor of the context: `fd` and the promise methods,
// each bound to the number it was made for. Whether it is open is the descriptor table's
// answer alone, so closing the number anywhere closes every handle for it.
qjs::Value make_file_handle(qjs::Context& context, int32_t fd);

// The descriptor a FileHandle object was made for; nothing for any other value.
std::optional<int32_t> file_handle_descriptor(const qjs::Value& value);

// `fs._fileHandle`: a FileHandle for a descriptor already open in the context.
qjs::Value file_handle_for(qjs::Context& context, qjs::Value fd);

}  // namespace NodeCompat::Qjs
