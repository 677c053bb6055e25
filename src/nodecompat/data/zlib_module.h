#pragma once

// The zlib module: a native object (transform, crc32) over zlib_transform.h and the
// module script that gives the Node names in synchronous, callback and stream forms.

#include <memory>

#include "engine/qjs_fwd.h"
#include "engine/value.h"

namespace NodeCompat::Qjs {

// Throws qjs::exception on engine failure; undefined for an empty pointer.
qjs::Value build_zlib_module(const std::shared_ptr<qjs::Context>& context);

}  // namespace NodeCompat::Qjs
