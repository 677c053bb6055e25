#pragma once

// Forward declarations for headers that only pass contexts around.
#include <memory>

struct JSContext;
struct JSRuntime;

namespace qjs {
class Runtime;
class Context;
class Value;
class exception;
}  // namespace qjs
