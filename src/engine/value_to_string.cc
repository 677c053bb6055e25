/*
 * Copies the engine's converted text into a std::string and hands the engine's buffer back.
 */
#include "engine/value_to_string.h"

namespace NodeCompat::Qjs {

std::string value_to_string(const qjs::Value& value) noexcept {
  JSContext* ctx = value.context();
  if (!ctx) return {};
  size_t len = 0;
  const char* text = JS_ToCStringLen(ctx, &len, value.get());
  if (!text) return {};
  std::string out;
  try {
    // A failed allocation is caught here so that the engine's text is still freed below.
    out.assign(text, len);
  } catch (...) {
    out.clear();
  }
  JS_FreeCString(ctx, text);
  return out;
}

std::string text_or_empty(JSContext* ctx, JSValueConst value) {
  size_t length = 0;
  const char* text = JS_ToCStringLen(ctx, &length, value);
  if (!text) {
    // JS_GetException takes the pending exception out, and the caller then owns it.
    JS_FreeValue(ctx, JS_GetException(ctx));
    return {};
  }
  std::string out(text, length);
  JS_FreeCString(ctx, text);
  return out;
}

}  // namespace NodeCompat::Qjs
