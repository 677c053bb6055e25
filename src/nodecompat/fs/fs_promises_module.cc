// The promise forms of `fs/promises` and the FileHandle objects that its `open` gives.
#include "nodecompat/fs/fs_promises_module.h"

#include <stdexcept>

#include "engine/native_class.h"
#include "engine/qjs.h"
#include "engine/value_to_string.h"
#include "nodecompat/fs/fs_async_functions.h"
#include "nodecompat/fs/fs_errors.h"
#include "nodecompat/fs/fs_pending_calls.h"

namespace NodeCompat::Qjs {

using namespace fs_internal;

namespace forms {

qjs::Value undefined(qjs::Context& context) { return qjs::Value(context.ctx, JS_UNDEFINED); }

qjs::Value promise_for(qjs::Context& context, FsRequest request) {
  return submit_fs_promise_request(context, std::move(request), undefined(context), 0, false);
}

void require_plain(const Args& args, size_t count, const char* message) {
  if (args.size() < count) throw std::runtime_error(message);
}
void require_type(qjs::Context& context, const Args& args, size_t count, const char* message) {
  if (args.size() < count) throw_fs_type_error(context, message);
}

qjs::Value path_promise(qjs::Context& context, const qjs::Value& path, int32_t kind) {
  return promise_for(context, one_path_request(context, kind, path));
}

qjs::Value handle_truncate(qjs::Context& context, int32_t fd, const Args& args);

qjs::Value read_file(qjs::Context& context, Args args) {
  require_plain(args, 1, "readFile requires a path");
  return promise_for(context, read_file_request(context, args[0], fs_encoding_option(context, argument(args, 1))));
}

qjs::Value write_or_append_file(qjs::Context& context, const Args& args, bool append) {
  if (append) {
    require_type(context, args, 2, "appendFile requires path and data");
  } else {
    require_plain(args, 2, "writeFile requires path and data");
  }
  return submit_fs_promise_request(context, write_file_request(context, args[0], args[1], argument(args, 2), append),
                                   undefined(context), 0, true);
}

qjs::Value readdir(qjs::Context& context, Args args) {
  require_plain(args, 1, "readdir requires a path");
  return promise_for(context, readdir_request(context, args[0], argument(args, 1)));
}

qjs::Value stat_of(qjs::Context& context, const Args& args, int32_t kind, const char* message) {
  require_plain(args, 1, message);
  return path_promise(context, args[0], kind);
}

qjs::Value access(qjs::Context& context, Args args) {
  require_plain(args, 1, "access requires a path");
  return promise_for(context, access_request(context, args[0], argument(args, 1)));
}

qjs::Value mkdir(qjs::Context& context, Args args) {
  require_plain(args, 1, "mkdir requires a path");
  return promise_for(context, mkdir_request(context, args[0], argument(args, 1)));
}

qjs::Value copy_file(qjs::Context& context, Args args) {
  require_type(context, args, 2, "copyFile requires src and dest");
  return promise_for(context, copy_file_request(context, args[0], args[1], argument(args, 2)));
}

qjs::Value cp(qjs::Context& context, Args args) {
  require_type(context, args, 2, "cp requires src and dest");
  return promise_for(context, cp_request(context, args[0], args[1], argument(args, 2)));
}

qjs::Value two_paths(qjs::Context& context, const qjs::Value& from, const qjs::Value& to, int32_t kind) {
  return promise_for(context, two_path_request(context, kind, from, to));
}

qjs::Value rm(qjs::Context& context, Args args) {
  require_type(context, args, 1, "rm requires a path");
  return promise_for(context, rm_request(context, args[0], argument(args, 1)));
}

qjs::Value chmod(qjs::Context& context, qjs::Value path, qjs::Value mode) {
  return promise_for(context, chmod_request(context, path, mode));
}

qjs::Value symlink(qjs::Context& context, Args args) {
  require_type(context, args, 2, "symlink requires target and path");
  return promise_for(context, symlink_request(context, args[0], args[1], argument(args, 2)));
}

qjs::Value truncate(qjs::Context& context, Args args) {
  require_type(context, args, 1, "truncate requires a path");
  return promise_for(context, truncate_request(context, args[0], argument(args, 1)));
}

qjs::Value utimes(qjs::Context& context, qjs::Value path, qjs::Value atime, qjs::Value mtime) {
  return promise_for(context, utimes_request(context, path, atime, mtime));
}

qjs::Value open(qjs::Context& context, Args args) {
  require_type(context, args, 2, "open requires path and flags");
  FsRequest request = open_request(context, args[0], args[1], argument(args, 2));
  const uint32_t id = request.id;
  qjs::Value promise = promise_for(context, std::move(request));
  // Delivery happens on this thread, later, so the mark is there in time.
  pending_fs_record(context.ctx, id).set("fileHandle", true);
  return promise;
}

// FileHandle methods. Each looks its descriptor up where the argument order puts it, so
// a handle whose number was closed throws EBADF from the call.

qjs::Value handle_close(qjs::Context& context, int32_t fd) { return promise_for(context, close_request(context, fd)); }

qjs::Value handle_read(qjs::Context& context, int32_t fd, const Args& args) {
  if (args.empty()) throw_fs_type_error(context, "FileHandle.read requires a buffer");
  uint64_t at = 0;
  FsRequest request = read_request(context, fd, args[0], argument(args, 1), argument(args, 2), argument(args, 3), at);
  return submit_fs_promise_request(context, std::move(request), args[0], static_cast<int64_t>(at), false);
}

qjs::Value handle_write(qjs::Context& context, int32_t fd, const Args& args) {
  if (args.empty()) throw_fs_type_error(context, "FileHandle.write requires data");
  FsRequest request = write_request(context, fd, args[0], argument(args, 1), argument(args, 2), argument(args, 3));
  return submit_fs_promise_request(context, std::move(request), args[0], 0, false);
}

qjs::Value handle_read_file(qjs::Context& context, int32_t fd, const Args& args) {
  return promise_for(context, read_to_end_request(context, fd, argument(args, 0)));
}

qjs::Value handle_write_file(qjs::Context& context, int32_t fd, const Args& args, bool append) {
  if (args.empty()) throw_fs_type_error(context, "data is required");
  return submit_fs_promise_request(context, write_to_descriptor_request(context, fd, args[0], argument(args, 1), append),
                                   undefined(context), 0, true);
}

qjs::Value handle_truncate(qjs::Context& context, int32_t fd, const Args& args) {
  FsRequest request = descriptor_request(context, fd, Ftruncate, "ftruncate");
  if (!args.empty()) request.length = to_non_negative_integer(context, args[0], "length");
  return promise_for(context, std::move(request));
}

qjs::Value handle_chmod(qjs::Context& context, int32_t fd, const qjs::Value& mode) {
  FsRequest request = descriptor_request(context, fd, Fchmod, "fchmod");
  request.mode = static_cast<int32_t>(parse_fs_mode(context, mode));
  return promise_for(context, std::move(request));
}

qjs::Value handle_utimes(qjs::Context& context, int32_t fd, const qjs::Value& atime, const qjs::Value& mtime) {
  FsRequest request = descriptor_request(context, fd, Futimes, "futime");
  request.atime = to_fs_time(context, atime, "atime");
  request.mtime = to_fs_time(context, mtime, "mtime");
  return promise_for(context, std::move(request));
}

}  // namespace forms

namespace {

// What marks an object as a FileHandle: the descriptor it was made for, which assigning
// to its `fd` does not change.
struct FileHandleMark {
  int32_t fd;
};

}  // namespace

std::optional<int32_t> file_handle_descriptor(const qjs::Value& value) {
  auto mark = qjs::NativeClass<FileHandleMark>::get(value.get());
  if (!mark) return std::nullopt;
  return mark->fd;
}

qjs::Value make_file_handle(qjs::Context& c, int32_t fd) {
  qjs::Value handle = qjs::NativeClass<FileHandleMark>::make(c, std::make_shared<FileHandleMark>(FileHandleMark{fd}));
  // Still an ordinary object to scripts: Object.prototype and own members only.
  const qjs::Value plain = c.newObject();
  const qjs::Value object_prototype = qjs::Value::checked(c.ctx, JS_GetPrototype(c.ctx, plain.get()));
  if (JS_SetPrototype(c.ctx, handle.get(), object_prototype.get()) < 0) throw qjs::exception(c.ctx);
  handle.set("fd", fd);
  handle.set("close", c.newFunction([fd](qjs::Context& cx) { return forms::handle_close(cx, fd); }, "close"));
  handle.set("read", c.newFunction([fd](qjs::Context& cx, Args a) { return forms::handle_read(cx, fd, a); }, "read"));
  handle.set("write", c.newFunction([fd](qjs::Context& cx, Args a) { return forms::handle_write(cx, fd, a); }, "write"));
  handle.set("readFile",
             c.newFunction([fd](qjs::Context& cx, Args a) { return forms::handle_read_file(cx, fd, a); }, "readFile"));
  handle.set("writeFile", c.newFunction([fd](qjs::Context& cx, Args a) { return forms::handle_write_file(cx, fd, a, false); },
                                        "writeFile"));
  handle.set("appendFile", c.newFunction(
                               [fd](qjs::Context& cx, Args a) { return forms::handle_write_file(cx, fd, a, true); },
                               "appendFile"));
  handle.set("stat", c.newFunction(
                         [fd](qjs::Context& cx) { return forms::promise_for(cx, descriptor_request(cx, fd, Fstat, "fstat")); },
                         "stat"));
  handle.set("truncate",
             c.newFunction([fd](qjs::Context& cx, Args a) { return forms::handle_truncate(cx, fd, a); }, "truncate"));
  handle.set("sync", c.newFunction(
                         [fd](qjs::Context& cx) { return forms::promise_for(cx, descriptor_request(cx, fd, Fsync, "fsync")); },
                         "sync"));
  handle.set("datasync", c.newFunction(
                             [fd](qjs::Context& cx) {
                               return forms::promise_for(cx, descriptor_request(cx, fd, Fdatasync, "fdatasync"));
                             },
                             "datasync"));
  handle.set("chmod",
             c.newFunction([fd](qjs::Context& cx, qjs::Value mode) { return forms::handle_chmod(cx, fd, mode); }, "chmod"));
  handle.set("utimes", c.newFunction([fd](qjs::Context& cx, qjs::Value atime,
                                          qjs::Value mtime) { return forms::handle_utimes(cx, fd, atime, mtime); },
                                     "utimes"));
  return handle;
}

qjs::Value file_handle_for(qjs::Context& context, qjs::Value fd_value) {
  int32_t fd = 0;
  if (JS_ToInt32(context.ctx, &fd, fd_value.get()) < 0) throw qjs::exception(context.ctx);
  lookup_open_fd(context, fd, "open");
  return make_file_handle(context, fd);
}

qjs::Value build_fs_promises_module(const std::shared_ptr<qjs::Context>& context) {
  qjs::Context& c = *context;
  qjs::Value p = c.newObject();
  p.set("readFile", c.newFunction(&forms::read_file, "readFile"));
  p.set("writeFile",
        c.newFunction([](qjs::Context& cx, Args a) { return forms::write_or_append_file(cx, a, false); }, "writeFile"));
  p.set("readdir", c.newFunction(&forms::readdir, "readdir"));
  p.set("stat",
        c.newFunction([](qjs::Context& cx, Args a) { return forms::stat_of(cx, a, Stat, "stat requires a path"); }, "stat"));
  p.set("lstat", c.newFunction(
                     [](qjs::Context& cx, Args a) { return forms::stat_of(cx, a, Lstat, "lstat requires a path"); }, "lstat"));
  p.set("access", c.newFunction(&forms::access, "access"));
  p.set("realpath", c.newFunction(
                        [](qjs::Context& cx, Args a) { return forms::stat_of(cx, a, Realpath, "realpath requires a path"); },
                        "realpath"));
  p.set("mkdir", c.newFunction(&forms::mkdir, "mkdir"));
  p.set("appendFile",
        c.newFunction([](qjs::Context& cx, Args a) { return forms::write_or_append_file(cx, a, true); }, "appendFile"));
  p.set("copyFile", c.newFunction(&forms::copy_file, "copyFile"));
  p.set("cp", c.newFunction(&forms::cp, "cp"));
  p.set("rename", c.newFunction(
                      [](qjs::Context& cx, qjs::Value a, qjs::Value b) { return forms::two_paths(cx, a, b, Rename); },
                      "rename"));
  p.set("link", c.newFunction([](qjs::Context& cx, qjs::Value a, qjs::Value b) { return forms::two_paths(cx, a, b, Link); },
                              "link"));
  for (const auto& [name, kind] : {std::pair{"unlink", Unlink}, {"mkdtemp", Mkdtemp}, {"readlink", Readlink}}) {
    const int32_t k = kind;
    p.set(name, c.newFunction([k](qjs::Context& cx, qjs::Value path) { return forms::path_promise(cx, path, k); }, name));
  }
  p.set("rm", c.newFunction(&forms::rm, "rm"));
  p.set("chmod", c.newFunction(&forms::chmod, "chmod"));
  p.set("symlink", c.newFunction(&forms::symlink, "symlink"));
  p.set("truncate", c.newFunction(&forms::truncate, "truncate"));
  p.set("utimes", c.newFunction(&forms::utimes, "utimes"));
  p.set("open", c.newFunction(&forms::open, "open"));
  return p;
}

}  // namespace NodeCompat::Qjs
