#include "nodecompat/fs/fs_module.h"

#include "nodecompat/fs/fd_table.h"
#include "nodecompat/fs/fs_sync_functions.h"
#include "nodecompat/fs/fs_watch_bindings.h"
#include "engine/qjs.h"

namespace NodeCompat::Qjs {

namespace {

using fs_internal::Args;

// A list-form member: the body receives every argument.
template <typename Body>
void add_list(qjs::Context& c, const qjs::Value& fs, const char* name, Body body) {
  fs.set(name, c.newFunction([body](qjs::Context& context, Args args) { return body(context, std::move(args)); }, name));
}

qjs::Value constants_object(qjs::Context& c) {
  qjs::Value constants = c.newObject();
  for (const auto& [name, value] : {std::pair{"COPYFILE_EXCL", 1}, {"COPYFILE_FICLONE", 2},
                                    {"COPYFILE_FICLONE_FORCE", 4}, {"F_OK", 0}, {"R_OK", 4}, {"W_OK", 2},
                                    {"X_OK", 1}}) {
    constants.set(name, value);
  }
  return constants;
}

}  // namespace

qjs::Value build_fs_module(const std::shared_ptr<qjs::Context>& context) {
  using namespace fs_internal;
  qjs::Context& c = *context;
  qjs::Value fs = c.newObject();
  fs.set("existsSync", c.newFunction(&exists_sync, "existsSync"));
  add_list(c, fs, "unlinkSync", &unlink_sync);
  add_list(c, fs, "openSync", &open_sync);
  add_list(c, fs, "readSync", &read_sync);
  add_list(c, fs, "writeSync", &write_sync);
  add_list(c, fs, "fstatSync", &fstat_sync);
  add_list(c, fs, "ftruncateSync", &ftruncate_sync);
  add_list(c, fs, "fsyncSync", [](qjs::Context& cx, Args a) { return fsync_sync(cx, std::move(a), false); });
  add_list(c, fs, "fdatasyncSync", [](qjs::Context& cx, Args a) { return fsync_sync(cx, std::move(a), true); });
  add_list(c, fs, "closeSync", &close_sync);
  add_list(c, fs, "readFileSync", &read_file_sync);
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
  add_list(c, fs, "mkdirSync", &mkdir_sync);
  add_list(c, fs, "mkdtempSync", &mkdtemp_sync);
  add_list(c, fs, "rmSync", &rm_sync);
  add_list(c, fs, "readdirSync", &readdir_sync);
  add_list(c, fs, "statSync", &stat_sync);
  add_list(c, fs, "lstatSync", &lstat_sync);
  fs.set("realpathSync", c.newFunction(&realpath_sync, "realpathSync"));
  install_fs_watch_bindings(context, fs);
  fs.set("constants", constants_object(c));
  // Descriptors nobody closed go with their context.
  c.cleanupCallbacks.push_back([ctx = c.ctx] { erase_descriptors(ctx); });
  return fs;
}

}  // namespace NodeCompat::Qjs
