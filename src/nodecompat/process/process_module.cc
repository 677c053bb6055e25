/*
 * Assembles the script-visible process object in stages: an event emitter is created and recorded
 * with the context, native helpers and process facts are gathered, and the embedded bootstrap
 * script is called with all of them. The script completes the emitter in place, so its own result
 * is checked for an exception and then dropped. The stream module is passed as a loader function
 * instead of a finished object, which delays building it until the script calls the loader.
 */
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "nodecompat/core/builtin_script.h"
#include "nodecompat/core/events_module.h"
#include "nodecompat/core/exit_control.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/process/process_module.h"
#include "platform/os/os_info.h"
#include "platform/process/process_state.h"
#include "engine/qjs.h"

// Defined by the embedded-file table packed into this library (js/process.js); naming it
// keeps the table linked into every program that builds a process object.
extern "C" bool nodecompat_process_vfs_linked();

namespace NodeCompat::Qjs {

namespace {

constexpr const char* kNodeVersion = "24.6.0";
constexpr const char* kNobejsVersion = "0.1.0";

// The facts are sampled once per process object, so a parent that exits later does not change the
// ppid stored here.
qjs::Value make_meta(qjs::Context& c) {
  qjs::Value meta = c.newObject();
  meta.set("pid", static_cast<int64_t>(getpid()));
  meta.set("ppid", parent_pid());
  meta.set("platform", os_platform());
  meta.set("arch", os_arch());
  meta.set("execPath", exec_path());
  meta.set("nodeVersion", kNodeVersion);
  meta.set("quickjsVersion", JS_GetVersion());
  meta.set("nobejsVersion", kNobejsVersion);
  return meta;
}

}  // namespace

qjs::Value build_process_module(const std::shared_ptr<qjs::Context>& context, int argc, const char* const* argv,
                                bool console_ctrl) {
  if (!context) return {};
  qjs::Context& c = *context;
  JSContext* ctx = c.ctx;
  qjs::Value process = new_event_emitter(context);
  set_process_object(context, process.get());
  if (console_ctrl) add_console_ctrl_handler(ctx);
  process.set("nextTick", new_next_tick_function(ctx));
  qjs::Value args = c.newValue(argv_to_strings(argc, argv));
  qjs::Value meta = make_meta(c);
  qjs::Value natives = build_process_natives(context);
  // The standard streams are built on first use; the function holds the context weakly,
  // since the context holds the function.
  qjs::Value stream = c.newFunction(
      [weak = std::weak_ptr<qjs::Context>(context)]() {
        const std::shared_ptr<qjs::Context> owner = weak.lock();
        if (!owner) throw std::runtime_error("process: the context is gone");
        return build_stream_module(owner);
      },
      "loadStream", 0);
  if (!nodecompat_process_vfs_linked()) throw std::runtime_error("the process bootstrap script is not linked");
  qjs::Value bootstrap = eval_builtin_script(ctx, "process");
  // The order is the bootstrap function's parameter order, and the 5 below must match it. The
  // array only borrows its values, so the five owners have to outlive the call.
  JSValueConst call_args[] = {process.get(), natives.get(), stream.get(), args.get(), meta.get()};
  qjs::Value::checked(ctx, JS_Call(ctx, bootstrap.get(), JS_UNDEFINED, 5, call_args));
  return process;
}

}  // namespace NodeCompat::Qjs
