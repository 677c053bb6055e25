// The callback forms of the asynchronous fs functions: each takes its callback off the
// end of the call and reads the rest as the other forms do.
#include "engine/qjs.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/fs/fs_async_functions.h"
#include "nodecompat/fs/fs_errors.h"
#include "nodecompat/fs/fs_pending_calls.h"

namespace NodeCompat::Qjs::fs_internal {

namespace {

// Takes the callback off the end of `args`. Every call needs one: without it a write or
// removal that silently never happens would go unnoticed, so a call whose last argument is
// not a function, or that has too few arguments before its callback (`required`), throws
// as Node does. `slot` is where the callback stands when every optional argument is
// given: Node reports that place's value.
qjs::Value take_callback(qjs::Context& context, Args& args, size_t required, size_t slot) {
  const bool last_is_function = !args.empty() && args.back().isFunction();
  if (!last_is_function || args.size() <= required) {
    const bool shown_last = !last_is_function && args.size() > slot;
    qjs::Value shown = shown_last ? args.back() : qjs::Value(context.ctx, JS_UNDEFINED);
    throw_error_info(context.ctx, make_invalid_arg_type_error("The \"cb\" argument must be of type function. Received " +
                                                             received_value(shown)));
    throw qjs::exception(context.ctx);
  }
  qjs::Value callback = args.back();
  args.pop_back();
  return callback;
}

// The common shape: the request that the arguments before the callback ask for.
template <typename Build>
qjs::Value callback_form(qjs::Context& context, Args args, size_t required, size_t slot, Build build,
                         bool void_result = false) {
  qjs::Value callback = take_callback(context, args, required, slot);
  const FsCall call{context, std::move(args), false};
  submit_fs_callback_request(context, build(call), callback, qjs::Value(context.ctx, JS_UNDEFINED), 0, void_result);
  return null_value(context);
}

}  // namespace

qjs::Value read_file_callback(qjs::Context& context, Args args) {
  return callback_form(context, std::move(args), 1, 2, &read_file_call);
}

qjs::Value write_file_callback(qjs::Context& context, Args args) {
  // The callback hears only of a failure.
  return callback_form(context, std::move(args), 2, 3, [](const FsCall& c) { return write_file_call(c, false); }, true);
}

qjs::Value append_file_callback(qjs::Context& context, Args args) {
  return callback_form(context, std::move(args), 2, 3, [](const FsCall& c) { return write_file_call(c, true); }, true);
}

qjs::Value copy_file_callback(qjs::Context& context, Args args) {
  return callback_form(context, std::move(args), 2, 3, &copy_file_call);
}

qjs::Value cp_callback(qjs::Context& context, Args args) {
  return callback_form(context, std::move(args), 2, 3, &cp_call);
}

qjs::Value rename_or_link_callback(qjs::Context& context, Args args, int32_t kind) {
  return callback_form(context, std::move(args), 2, 2, [kind](const FsCall& c) { return two_path_call(c, kind); });
}

qjs::Value unlink_callback(qjs::Context& context, Args args) {
  return callback_form(context, std::move(args), 1, 1, [](const FsCall& c) { return one_path_call(c, Unlink); });
}

qjs::Value rm_callback(qjs::Context& context, Args args) {
  return callback_form(context, std::move(args), 1, 2, &rm_call);
}

qjs::Value mkdtemp_callback(qjs::Context& context, Args args) {
  return callback_form(context, std::move(args), 1, 2, [](const FsCall& c) { return one_path_call(c, Mkdtemp); });
}

qjs::Value chmod_callback(qjs::Context& context, Args args) {
  return callback_form(context, std::move(args), 2, 2, &chmod_call);
}

qjs::Value symlink_callback(qjs::Context& context, Args args) {
  return callback_form(context, std::move(args), 2, 3, &symlink_call);
}

qjs::Value readlink_callback(qjs::Context& context, Args args) {
  return callback_form(context, std::move(args), 1, 2, [](const FsCall& c) { return one_path_call(c, Readlink); });
}

qjs::Value truncate_callback(qjs::Context& context, Args args) {
  return callback_form(context, std::move(args), 1, 2, &truncate_call);
}

qjs::Value utimes_callback(qjs::Context& context, Args args) {
  return callback_form(context, std::move(args), 3, 3, &utimes_call);
}

qjs::Value open_callback(qjs::Context& context, Args args) {
  return callback_form(context, std::move(args), 1, 3, &open_call);
}

qjs::Value read_callback(qjs::Context& context, Args args) {
  qjs::Value callback = take_callback(context, args, 1, 5);
  const int32_t fd = parse_fd_argument(context, args[0], "read");
  const Args rest(args.begin() + 1, args.end());
  ReadCall read = read_call(context, fd, rest, DescriptorLookup::open_only);
  submit_fs_callback_request(context, std::move(read.request), callback, read.buffer, static_cast<int64_t>(read.at));
  return null_value(context);
}

qjs::Value write_callback(qjs::Context& context, Args args) {
  qjs::Value callback = take_callback(context, args, 2, 5);
  const int32_t fd = parse_fd_argument(context, args[0], "write");
  const Args rest(args.begin() + 1, args.end());
  FsRequest request = write_call(context, fd, rest, DescriptorLookup::open_only,
                                 "data must be a string, Buffer, or Uint8Array");
  submit_fs_callback_request(context, std::move(request), callback, args[1], 0);
  return null_value(context);
}

qjs::Value close_callback(qjs::Context& context, Args args) {
  // The one callback that may be left out: a failure to close is then thrown as an
  // uncaught error rather than lost.
  if (args.size() == 1 && !args[0].isFunction()) {
    args.push_back(context.newFunction(
        [](qjs::Context& cx, Args result) -> qjs::Value {
          if (!result.empty() && !result[0].isNullish()) {
            JS_Throw(cx.ctx, JS_DupValue(cx.ctx, result[0].get()));
            throw qjs::exception(cx.ctx);
          }
          return qjs::Value(cx.ctx, JS_UNDEFINED);
        },
        "close"));
  }
  return callback_form(context, std::move(args), 1, 1, [](const FsCall& c) {
    return close_request(c.context, parse_fd_argument(c.context, c[0], "close"));
  });
}

qjs::Value mkdir_callback(qjs::Context& context, Args args) {
  return callback_form(context, std::move(args), 1, 2, &mkdir_call);
}

qjs::Value readdir_callback(qjs::Context& context, Args args) {
  return callback_form(context, std::move(args), 1, 2, &readdir_call);
}

qjs::Value stat_callback(qjs::Context& context, Args args, int32_t kind) {
  return callback_form(context, std::move(args), 1, 2, [kind](const FsCall& c) { return stat_call(c, kind); });
}

qjs::Value access_callback(qjs::Context& context, Args args) {
  return callback_form(context, std::move(args), 1, 2, &access_call);
}

qjs::Value realpath_callback(qjs::Context& context, Args args) {
  return callback_form(context, std::move(args), 1, 2, [](const FsCall& c) { return one_path_call(c, Realpath); });
}

}  // namespace NodeCompat::Qjs::fs_internal
