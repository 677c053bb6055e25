// The cli11 module's declarative parser: the input is a description (JSON) and the
// command line it parses, "<description>\0<arg>\0<arg>...". A description the module
// refuses throws, as the script function does; a parse either way gives one result.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <quickjs.h>

#include "engine/qjs.h"
#include "fuzz_input.h"
#include "modules/desktop/cli11_module.h"

namespace {

qjs::Context& context() {
  static qjs::Runtime runtime;
  static qjs::Context context(runtime.rt);
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = plim_fuzz::as_text(data, size);
  const size_t end = text.find('\0');
  if (end == std::string_view::npos) return 0;
  const std::string description(text.substr(0, end));
  std::vector<std::string> args;
  for (size_t start = end + 1; start <= text.size();) {
    size_t next = text.find('\0', start);
    if (next == std::string_view::npos) next = text.size();
    args.emplace_back(text.substr(start, next - start));
    start = next + 1;
  }

  qjs::Context& c = context();
  JSValue parsed = JS_ParseJSON(c.ctx, description.c_str(), description.size(), "<description>");
  if (JS_IsException(parsed)) {
    JS_FreeValue(c.ctx, JS_GetException(c.ctx));
    return 0;
  }
  const qjs::Value spec(c.ctx, parsed);
  try {
    const qjs::Value result = QjsCli11::parse(c, spec, std::move(args));
    if (!result.isObject() || !JS_IsBool(result["ok"].get())) __builtin_trap();
  } catch (const qjs::exception&) {
    JS_FreeValue(c.ctx, JS_GetException(c.ctx));
  } catch (const std::exception&) {
  }
  return 0;
}
