#pragma once

#include <quickjs.h>

#include <cstdint>

#include "engine/value.h"

namespace qjs {

// The own enumerable string-keyed property names of an object, in the engine's order,
// released on every way out (a getter that throws while the caller walks them included).
class OwnPropertyNames {
 public:
  // Throws qjs::exception when the engine refuses to list them (a proxy's trap threw).
  OwnPropertyNames(JSContext* ctx, JSValueConst object) : ctx_(ctx) {
    if (JS_GetOwnPropertyNames(ctx, &names_, &count_, object, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) {
      throw exception(ctx);
    }
  }
  ~OwnPropertyNames() { JS_FreePropertyEnum(ctx_, names_, count_); }
  OwnPropertyNames(const OwnPropertyNames&) = delete;
  OwnPropertyNames& operator=(const OwnPropertyNames&) = delete;

  uint32_t size() const { return count_; }
  JSAtom operator[](uint32_t i) const { return names_[i].atom; }

 private:
  JSContext* ctx_;
  JSPropertyEnum* names_ = nullptr;
  uint32_t count_ = 0;
};

}  // namespace qjs
