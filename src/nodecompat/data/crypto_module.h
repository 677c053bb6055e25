#pragma once

// The crypto module: a native object over the OpenSSL operations of crypto_primitives.h
// and the module script that builds the Node-shaped API on it (its webcrypto object also
// becomes globalThis.crypto).

#include <quickjs.h>

#include <memory>
#include <string>
#include <utility>

#include "engine/qjs_fwd.h"
#include "engine/value.h"

namespace NodeCompat::Qjs {

// The arguments of a native taking (text, value): at least two (else the binding layer's
// "Expected at least" TypeError), the first as UTF-8 text (a throwing conversion leaves
// as qjs::exception), the second as it is.
std::pair<std::string, qjs::Value> unpack_string_value_args(JSContext* ctx, int argc, JSValueConst* argv);

// Throws qjs::exception on engine failure; undefined for an empty pointer.
qjs::Value build_crypto_module(const std::shared_ptr<qjs::Context>& context);

}  // namespace NodeCompat::Qjs
