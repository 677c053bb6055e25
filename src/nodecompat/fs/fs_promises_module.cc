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

// Stands for "no buffer" when a request is submitted: the record then gets neither `buffer` nor
// `offset`.
qjs::Value undefined(qjs::Context& context) { return qjs::Value(context.ctx, JS_UNDEFINED); }

qjs::Value promise_for(qjs::Context& context, FsRequest request) {
  return submit_fs_promise_request(context, std::move(request), undefined(context), 0, false);
}

// The promise of the request that the call's arguments ask for.
template <typename Build>
qjs::Value promise_form(qjs::Context& context, Args args, Build build) {
  // The arguments are turned into a request before any promise exists, so an error in them is
  // thrown from the call itself; only failures of the operation come as a rejection.
  return promise_for(context, build(FsCall{context, std::move(args), false}));
}

// Apart from `promise_form` because the last argument has to be true: the promise then resolves
// with undefined and not with a count and a buffer.
qjs::Value write_or_append_file(qjs::Context& context, Args args, bool append) {
  return submit_fs_promise_request(context, write_file_call(FsCall{context, std::move(args), false}, append),
                                   undefined(context), 0, true);
}

qjs::Value open(qjs::Context& context, Args args) {
  FsRequest request = open_call(FsCall{context, std::move(args), false});
  // Taken before the request is moved away; it is the only way back to the record that has to be
  // marked.
  const uint32_t id = request.id;
  qjs::Value promise = promise_for(context, std::move(request));
  // Delivery happens on this thread, later, so the mark is there in time.
  pending_fs_record(context.ctx, id).set("fileHandle", true);
  return promise;
}

// FileHandle methods. Each looks its descriptor up where the argument order puts it, so
// a handle whose number was closed throws EBADF from the call.

qjs::Value handle_close(qjs::Context& context, int32_t fd) { return promise_for(context, close_request(context, fd)); }

// The caller's buffer and the place in it go into the record, not just the request. The bytes are
// copied there at delivery, and the promise resolves with `bytesRead` and that same buffer.
qjs::Value handle_read(qjs::Context& context, int32_t fd, const Args& args) {
  ReadCall read = read_call(context, fd, args, DescriptorLookup::open_only);
  return submit_fs_promise_request(context, std::move(read.request), read.buffer, static_cast<int64_t>(read.at), false);
}

qjs::Value handle_write(qjs::Context& context, int32_t fd, const Args& args) {
  // Has to come first, since `args[0]` is read below without another check.
  if (args.empty()) throw_fs_type_error(context, "FileHandle.write requires data");
  FsRequest request = write_call(context, fd, args, DescriptorLookup::open_only,
                                 "data must be a string, Buffer, or Uint8Array");
  // The data is recorded as the buffer so that the result can give it back beside `bytesWritten`.
  // The offset 0 is a filler, as delivery of a write does not read it.
  return submit_fs_promise_request(context, std::move(request), args[0], 0, false);
}

qjs::Value handle_read_file(qjs::Context& context, int32_t fd, const Args& args) {
  return promise_for(context, read_to_end_request(context, fd, argument(args, 0)));
}

// Serves both writeFile and appendFile, told apart by `append`. The data is required and the
// options after it may be absent; the promise resolves with undefined.
qjs::Value handle_write_file(qjs::Context& context, int32_t fd, const Args& args, bool append) {
  if (args.empty()) throw_fs_type_error(context, "data is required");
  return submit_fs_promise_request(context, write_to_descriptor_request(context, fd, args[0], argument(args, 1), append),
                                   undefined(context), 0, true);
}

qjs::Value handle_truncate(qjs::Context& context, int32_t fd, const Args& args) {
  // The descriptor is looked up before the length is read, so a closed handle reports EBADF even
  // when the length is also wrong.
  FsRequest request = descriptor_request(context, fd, Ftruncate, "ftruncate");
  // Without an argument the request keeps its initial length. An explicit undefined counts as an
  // argument and goes through the conversion.
  if (!args.empty()) request.length = to_non_negative_integer(context, args[0], "length");
  return promise_for(context, std::move(request));
}

qjs::Value handle_chmod(qjs::Context& context, int32_t fd, const qjs::Value& mode) {
  FsRequest request = descriptor_request(context, fd, Fchmod, "fchmod");
  // Parsed on the script thread before submission, so a bad mode throws from the call and nothing
  // is queued.
  request.mode = static_cast<int32_t>(parse_fs_mode(context, mode));
  return promise_for(context, std::move(request));
}

qjs::Value handle_utimes(qjs::Context& context, int32_t fd, const qjs::Value& atime, const qjs::Value& mtime) {
  FsRequest request = descriptor_request(context, fd, Futimes, "futime");
  // Converted in argument order, so when both times are wrong the error names `atime`.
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

// Tells a real FileHandle from an object that merely looks like one: `{fd: 5}` carries no mark and
// gives nullopt, while a handle made for 5 still gives 5 after script sets its `fd` to 9.
std::optional<int32_t> file_handle_descriptor(const qjs::Value& value) {
  auto mark = qjs::NativeClass<FileHandleMark>::get(value.get());
  if (!mark) return std::nullopt;
  return mark->fd;
}

// Wraps a descriptor number without owning it: the mark holds just the number, so freeing the
// handle does not close the file. Closing takes `close` or the cleanup of the context.
qjs::Value make_file_handle(qjs::Context& c, int32_t fd) {
  qjs::Value handle = qjs::NativeClass<FileHandleMark>::make(c, std::make_shared<FileHandleMark>(FileHandleMark{fd}));
  // Still an ordinary object to scripts: Object.prototype and own members only.
  const qjs::Value plain = c.newObject();
  // Read from a new plain object to get the Object.prototype of this very context, so the handle
  // inherits what its other objects do.
  const qjs::Value object_prototype = qjs::Value::checked(c.ctx, JS_GetPrototype(c.ctx, plain.get()));
  if (JS_SetPrototype(c.ctx, handle.get(), object_prototype.get()) < 0) throw qjs::exception(c.ctx);
  // For scripts to read only. The methods below capture the number by value, so assigning to `fd`
  // does not redirect them.
  handle.set("fd", fd);
  // The methods use the captured number and not `this`, so they also work when taken off the
  // handle, as in `const { close } = handle`.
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

// Makes a handle for a number that script already holds. The handle is new each time, so two calls
// with the same number give two objects over one descriptor.
qjs::Value file_handle_for(qjs::Context& context, qjs::Value fd_value) {
  int32_t fd = 0;
  // The usual script conversion applies: "5" and 5.9 both become 5. It can run script, such as a
  // valueOf method, and so can throw.
  if (JS_ToInt32(context.ctx, &fd, fd_value.get()) < 0) throw qjs::exception(context.ctx);
  // Called only for its check: it throws when the number is not open, so no handle is made for it.
  lookup_open_fd(context, fd, "open");
  return make_file_handle(context, fd);
}

qjs::Value build_fs_promises_module(const std::shared_ptr<qjs::Context>& context) {
  qjs::Context& c = *context;
  qjs::Value p = c.newObject();
  // A member whose arguments are read as the other forms read them.
  const auto add = [&](const char* name, auto build) {
    // `build` is captured by copy, as the function lives on long after this local lambda is gone.
    p.set(name, c.newFunction([build](qjs::Context& cx, Args a) { return forms::promise_form(cx, std::move(a), build); },
                              name));
  };
  // One whose arguments the binding counts first: a function of one value per required
  // argument (`places` only tells how many), so fewer throw the binding's arity error;
  // the optional ones after them are passed on.
  const auto add_fixed = [&](const char* name, auto build, auto... places) {
    // The pack gives one parameter for each place: two for rename, so rename("a") fails in the
    // binding before `build` runs, while a third argument would arrive in `more`.
    p.set(name, c.newFunction(
                    [build](qjs::Context& cx, std::decay_t<decltype(places)>... a, Args more) {
                      // The required values come first and the rest follow, restoring the list in
                      // call order for `build`, which reads arguments by position.
                      Args args{a...};
                      args.insert(args.end(), more.begin(), more.end());
                      return forms::promise_form(cx, std::move(args), build);
                    },
                    name));
  };
  add("readFile", &read_file_call);
  // Not added through `add`, because its promise has to resolve with undefined.
  p.set("writeFile",
        c.newFunction([](qjs::Context& cx, Args a) { return forms::write_or_append_file(cx, std::move(a), false); },
                      "writeFile"));
  add("readdir", &readdir_call);
  add("stat", [](const FsCall& call) { return stat_call(call, Stat); });
  add("lstat", [](const FsCall& call) { return stat_call(call, Lstat); });
  add("access", &access_call);
  add("realpath", [](const FsCall& call) { return one_path_call(call, Realpath); });
  add("mkdir", &mkdir_call);
  p.set("appendFile",
        c.newFunction([](qjs::Context& cx, Args a) { return forms::write_or_append_file(cx, std::move(a), true); },
                      "appendFile"));
  add("copyFile", &copy_file_call);
  add("cp", &cp_call);
  // An empty value whose type alone matters: it is passed once for each required argument and its
  // content is never read.
  qjs::Value place;
  add_fixed("rename", [](const FsCall& call) { return two_path_call(call, Rename); }, place, place);
  add_fixed("link", [](const FsCall& call) { return two_path_call(call, Link); }, place, place);
  add_fixed("unlink", [](const FsCall& call) { return one_path_call(call, Unlink); }, place);
  add_fixed("mkdtemp", [](const FsCall& call) { return one_path_call(call, Mkdtemp); }, place);
  add_fixed("readlink", [](const FsCall& call) { return one_path_call(call, Readlink); }, place);
  add("rm", &rm_call);
  add_fixed("chmod", &chmod_call, place, place);
  add("symlink", &symlink_call);
  add("truncate", &truncate_call);
  // Three places: the path, the access time and the modification time are all required.
  add_fixed("utimes", &utimes_call, place, place, place);
  // Has its own function because the pending record must be marked after submission for the
  // promise to resolve with a FileHandle.
  p.set("open", c.newFunction(&forms::open, "open"));
  return p;
}

}  // namespace NodeCompat::Qjs
