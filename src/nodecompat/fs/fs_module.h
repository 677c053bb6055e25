#pragma once

#include <memory>

#include "engine/value.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// A new `fs` object for the context: the synchronous and callback functions in the
// module's member order, the watchers, `constants`, `_fileHandle`, its own `promises`
// object and the stream classes. Throws qjs::exception on engine failure.
qjs::Value build_fs_module(const std::shared_ptr<qjs::Context>& context);

}  // namespace NodeCompat::Qjs
