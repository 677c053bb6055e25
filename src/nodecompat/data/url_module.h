#pragma once

// The url module: the URL and URLSearchParams classes (installed as globals on the way),
// the file-URL conversions with Node error codes, and the helpers of its script text
// (domainToASCII, domainToUnicode, urlToHttpOptions).

#include <quickjs.h>

#include <memory>
#include <string_view>

#include "engine/qjs_fwd.h"
#include "engine/value.h"

namespace NodeCompat::Qjs {

// Throws a TypeError with `message` and the property `code` as qjs::exception.
[[noreturn]] void throw_coded_type_error(JSContext* ctx, std::string_view code, std::string_view message);

// Installs the URL globals when missing and returns a new module object. Throws
// qjs::exception on engine failure; undefined for an empty pointer.
qjs::Value build_url_module(const std::shared_ptr<qjs::Context>& context);

}  // namespace NodeCompat::Qjs
