#include "runner_node_layer.h"

#include "nodecompat/core/loop_state.h"
#include "nodecompat/install/node_compat_install.h"
#include "engine/qjs.h"

EngineHooks runner_engine_hooks() { return NodeCompat::Qjs::node_compat_engine_hooks(); }

int runner_exit_code(const std::shared_ptr<qjs::Context>& context) {
  JSContext* ctx = context->ctx;
  qjs::Value process = NodeCompat::Qjs::process_object_of(ctx);
  if (process.isNullish()) return 0;
  qjs::Value code(ctx, JS_GetPropertyStr(ctx, process.get(), "exitCode"));
  int32_t out = 0;
  if (JS_IsException(code.get()) || JS_ToInt32(ctx, &out, code.get()) < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return 0;
  }
  return out;
}
