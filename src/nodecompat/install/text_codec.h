#pragma once

#include <memory>

#include "engine/qjs_fwd.h"

namespace NodeCompat::Qjs {

// Defines the global classes TextEncoder (UTF-8) and TextDecoder (utf-8, utf-16le,
// latin1, ascii) where the engine has none. Null context: nothing happens. Throws
// qjs::exception when a constructor cannot be made.
void install_text_codec_globals(const std::shared_ptr<qjs::Context>& context);

}  // namespace NodeCompat::Qjs
