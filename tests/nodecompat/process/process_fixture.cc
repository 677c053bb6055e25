/*
 * Sets up the script globals shared by the process and os tests, installing Buffer before the
 * other objects are built.
 */
#include "process_fixture.h"

#include "nodecompat/data/buffer_objects.h"
#include "nodecompat/process/os_module.h"
#include "nodecompat/process/process_module.h"
#include "engine/qjs.h"

namespace process_testing {

using namespace NodeCompat::Qjs;

ProcessContext::ProcessContext() : CoreContext(false) {
  ensure_global_buffer(context);
  // The process module test expects exactly these two words in process.argv.
  const char* argv[] = {"/bin/host", "script.js"};
  qjs::Value global = context->global();
  global.set("process", build_process_module(context, 2, argv, false));
  global.set("natives", build_process_natives(context));
  global.set("os", build_os_module(context));
}

}  // namespace process_testing
