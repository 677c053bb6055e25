/*
 * Passes the runner's requests for engine hooks and the exit code on to the Node layer's own
 * functions.
 */
#include "runner_node_layer.h"

#include "nodecompat/core/process_exit.h"
#include "nodecompat/install/node_compat_install.h"
#include "engine/qjs.h"

EngineHooks runner_engine_hooks() { return NodeCompat::Qjs::node_compat_engine_hooks(); }

int runner_exit_code(const std::shared_ptr<qjs::Context>& context) {
  return NodeCompat::Qjs::process_exit_code(context->ctx);
}
