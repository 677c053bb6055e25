/*
 * Builds one `fs` object per call by binding native functions to script names in a given context.
 * Most members hand their whole argument list to the native function, which does its own counting
 * and conversion; the ones bound by other means are those whose parameters the binding converts or
 * counts first. The promise object has to exist before the stream classes, because the script that
 * makes them is called with it. The finished object keeps no native state of its own: descriptors
 * live in a table keyed by the context, which a cleanup callback empties.
 */
#include "nodecompat/fs/fs_module.h"

#include <stdexcept>

#include "engine/qjs.h"
#include "nodecompat/core/builtin_script.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/data/buffer_objects.h"
#include "nodecompat/fs/fd_table.h"
#include "nodecompat/fs/fs_errors.h"
#include "nodecompat/fs/fs_async_functions.h"
#include "nodecompat/fs/fs_promises_module.h"
#include "nodecompat/fs/fs_sync_functions.h"
#include "nodecompat/fs/fs_watch_bindings.h"

extern "C" bool nodecompat_fs_vfs_linked();

namespace NodeCompat::Qjs {

namespace {

using fs_internal::Args;

// A list-form member: the body receives every argument.
template <typename Body>
void add_list(qjs::Context& c, const qjs::Value& fs, const char* name, Body body) {
  // The body is captured by value, so a function pointer or a small lambda may be passed and
  // outlives this call. The arguments are moved on, not copied.
  fs.set(name, c.newFunction([body](qjs::Context& context, Args args) { return body(context, std::move(args)); }, name));
}

// Two separate families of bit values share this object, so equal numbers such as COPYFILE_EXCL
// and X_OK do not clash. Within a family the values combine with `|`: R_OK | W_OK is 4 | 2 = 6,
// while F_OK, being 0, adds nothing to a mode.
qjs::Value constants_object(qjs::Context& c) {
  qjs::Value constants = c.newObject();
  for (const auto& [name, value] : {std::pair{"COPYFILE_EXCL", 1}, {"COPYFILE_FICLONE", 2},
                                    {"COPYFILE_FICLONE_FORCE", 4}, {"F_OK", 0}, {"R_OK", 4}, {"W_OK", 2},
                                    {"X_OK", 1}}) {
    constants.set(name, value);
  }
  return constants;
}

// The stream classes, written in script over the promise forms: copied onto `fs`.
void add_streams(const std::shared_ptr<qjs::Context>& context, const qjs::Value& fs, const qjs::Value& promises) {
  // Checked before the script is evaluated, so a build without it fails here with a plain C++
  // exception and no `fs` object is returned.
  if (!nodecompat_fs_vfs_linked()) throw std::runtime_error("the fs streams script is not linked");
  JSContext* ctx = context->ctx;
  qjs::Value factory = eval_builtin_script(ctx, "fs-streams");
  qjs::Value stream = build_stream_module(context);
  qjs::Value buffer = build_buffer_module(context)["Buffer"];
  qjs::Value describe =
      context->newFunction([](qjs::Value value) { return fs_internal::received_value(value); }, "describe");
  qjs::Value figure = context->newFunction([ctx](double value) { return received_number(ctx, value); }, "figure");
  // The order is the positional parameter list of the script's factory and must change together
  // with it. The array only borrows the values; the locals above own them and have to live until
  // the call returns.
  JSValueConst argv[6] = {fs.get(), promises.get(), stream.get(), buffer.get(), describe.get(), figure.get()};
  // The factory runs once for each `fs` object, so the stream classes are tied to this object's
  // own `promises` and are not shared between contexts.
  qjs::Value made = qjs::Value::checked(ctx, JS_Call(ctx, factory.get(), JS_UNDEFINED, 6, argv));
  for (const char* name : {"ReadStream", "WriteStream", "createReadStream", "createWriteStream"}) {
    fs.set(name, made[name]);
  }
}

}  // namespace

// Scripts list the members in the order they are set here, so moving a line changes what an
// enumeration of `fs` shows.
qjs::Value build_fs_module(const std::shared_ptr<qjs::Context>& context) {
  using namespace fs_internal;
  qjs::Context& c = *context;
  qjs::Value fs = c.newObject();
  // Bound directly, without `add_list`, so the binding converts the arguments to the parameters
  // that `exists_sync` declares.
  fs.set("existsSync", c.newFunction(&exists_sync, "existsSync"));
  add_list(c, fs, "unlinkSync", &unlink_sync);
  add_list(c, fs, "openSync", &open_sync);
  add_list(c, fs, "readSync", &read_sync);
  add_list(c, fs, "writeSync", &write_sync);
  add_list(c, fs, "fstatSync", &fstat_sync);
  add_list(c, fs, "ftruncateSync", &ftruncate_sync);
  // Both sync calls share one native function; the flag is true for the data-only form.
  add_list(c, fs, "fsyncSync", [](qjs::Context& cx, Args a) { return fsync_sync(cx, std::move(a), false); });
  add_list(c, fs, "fdatasyncSync", [](qjs::Context& cx, Args a) { return fsync_sync(cx, std::move(a), true); });
  add_list(c, fs, "closeSync", &close_sync);
  add_list(c, fs, "readFileSync", &read_file_sync);
  add_list(c, fs, "readFile", &read_file_callback);
  add_list(c, fs, "writeFileSync", &write_file_sync);
  add_list(c, fs, "appendFileSync", &append_file_sync);
  add_list(c, fs, "copyFileSync", &copy_file_sync);
  add_list(c, fs, "cpSync", &cp_sync);
  add_list(c, fs, "chmodSync", &chmod_sync);
  add_list(c, fs, "linkSync", &link_sync);
  add_list(c, fs, "symlinkSync", &symlink_sync);
  add_list(c, fs, "readlinkSync", &readlink_sync);
  add_list(c, fs, "truncateSync", &truncate_sync);
  add_list(c, fs, "utimesSync", &utimes_sync);
  add_list(c, fs, "renameSync", &rename_sync);
  add_list(c, fs, "writeFile", &write_file_callback);
  add_list(c, fs, "appendFile", &append_file_callback);
  add_list(c, fs, "copyFile", &copy_file_callback);
  add_list(c, fs, "cp", &cp_callback);
  // Rename and link differ only in the request kind, which the lambda fixes; the same is done for
  // stat and lstat below.
  add_list(c, fs, "rename", [](qjs::Context& cx, Args a) { return rename_or_link_callback(cx, std::move(a), Rename); });
  add_list(c, fs, "link", [](qjs::Context& cx, Args a) { return rename_or_link_callback(cx, std::move(a), Link); });
  add_list(c, fs, "unlink", &unlink_callback);
  add_list(c, fs, "rm", &rm_callback);
  add_list(c, fs, "mkdtemp", &mkdtemp_callback);
  add_list(c, fs, "chmod", &chmod_callback);
  add_list(c, fs, "symlink", &symlink_callback);
  add_list(c, fs, "readlink", &readlink_callback);
  add_list(c, fs, "truncate", &truncate_callback);
  add_list(c, fs, "utimes", &utimes_callback);
  add_list(c, fs, "open", &open_callback);
  add_list(c, fs, "read", &read_callback);
  add_list(c, fs, "write", &write_callback);
  add_list(c, fs, "close", &close_callback);
  add_list(c, fs, "mkdirSync", &mkdir_sync);
  add_list(c, fs, "mkdtempSync", &mkdtemp_sync);
  add_list(c, fs, "rmSync", &rm_sync);
  add_list(c, fs, "mkdir", &mkdir_callback);
  add_list(c, fs, "readdirSync", &readdir_sync);
  add_list(c, fs, "readdir", &readdir_callback);
  add_list(c, fs, "statSync", &stat_sync);
  add_list(c, fs, "stat", [](qjs::Context& cx, Args a) { return stat_callback(cx, std::move(a), Stat); });
  add_list(c, fs, "lstatSync", &lstat_sync);
  add_list(c, fs, "lstat", [](qjs::Context& cx, Args a) { return stat_callback(cx, std::move(a), Lstat); });
  add_list(c, fs, "access", &access_callback);
  // The path is counted by the binding (its arity error for none), the options passed on.
  fs.set("realpathSync", c.newFunction(
                             [](qjs::Context& cx, qjs::Value path, Args more) {
                               // Puts the counted path back in front of the rest, so
                               // realpathSync("/a", "utf8") reaches the native function as the
                               // list {"/a", "utf8"}, the same shape the list-form members get.
                               Args args{path};
                               args.insert(args.end(), more.begin(), more.end());
                               return realpath_sync(cx, std::move(args));
                             },
                             "realpathSync"));
  add_list(c, fs, "realpath", &realpath_callback);
  install_fs_watch_bindings(context, fs);
  fs.set("constants", constants_object(c));
  fs.set("_fileHandle", c.newFunction(&file_handle_for, "_fileHandle"));
  // Kept in a local as well as on `fs`, since the stream factory needs the same object that
  // scripts reach through `fs.promises`.
  qjs::Value promises = build_fs_promises_module(context);
  fs.set("promises", promises);
  add_streams(context, fs, promises);
  // Descriptors nobody closed go with their context.
  c.cleanupCallbacks.push_back([ctx = c.ctx] { erase_descriptors(ctx); });
  return fs;
}

}  // namespace NodeCompat::Qjs
