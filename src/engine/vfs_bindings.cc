#include "engine/vfs_bindings.h"

#include <stdexcept>

#include "content/vfs.h"
#include "engine/qjs.h"
#include "engine/value_to_string.h"

namespace NodeCompat::Qjs {

// The functions take the context from each call instead of holding a reference to it:
// a function reachable from its own context's globals would otherwise keep that
// context alive for ever.
qjs::Value install_vfs_bindings(std::shared_ptr<qjs::Context> context) {
  qjs::Context& c = *context;
  qjs::Value exports = c.newObject();
  exports.set("exists", c.newFunction(
                            [](const qjs::Value& path) {
                              return vfs::Vfs::GetInstance()->exists(vfs::normalize_path(value_to_string(path)));
                            },
                            "exists"));
  exports.set("readFileSync", c.newFunction(
                                  [](qjs::Context& ctx, const qjs::Value& path) {
                                    const std::string text = value_to_string(path);
                                    const vfs::View view = vfs::Vfs::GetInstance()->read(vfs::normalize_path(text));
                                    if (view.empty()) throw std::runtime_error("VFS: file not found: " + text);
                                    return qjs::Value::checked(
                                        ctx.ctx, JS_NewStringLen(ctx.ctx, reinterpret_cast<const char*>(view.data),
                                                                 view.size));
                                  },
                                  "readFileSync"));
  return exports;
}

}  // namespace NodeCompat::Qjs
