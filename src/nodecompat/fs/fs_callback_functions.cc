// The callback forms of the asynchronous fs functions and the argument readers they
// share with the promise forms.
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "engine/qjs.h"
#include "engine/value_to_string.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/data/buffer_encoding.h"
#include "nodecompat/data/byte_view.h"
#include "nodecompat/fs/fs_async_functions.h"
#include "nodecompat/fs/fs_errors.h"
#include "nodecompat/fs/fs_pending_calls.h"
#include "nodecompat/fs/fs_promises_module.h"

namespace NodeCompat::Qjs::fs_internal {

namespace {

// The step every callback form starts with. A call whose callback is missing throws, as
// a write or removal that silently never happens would go unnoticed; a call with its
// callback but too few other arguments does nothing. `slot` is where the callback stands
// when every optional argument is given: Node reports that place's value.
bool callback_given(qjs::Context& context, const Args& args, size_t least, size_t slot) {
  if (args.empty() || !args.back().isFunction()) {
    qjs::Value shown = args.size() > slot ? args.back() : qjs::Value(context.ctx, JS_UNDEFINED);
    throw_error_info(context.ctx, make_invalid_arg_type_error("The \"cb\" argument must be of type function. Received " +
                                                             received_value(shown)));
    throw qjs::exception(context.ctx);
  }
  return args.size() >= least;
}

const qjs::Value& callback_of(const Args& args) { return args[args.size() - 1]; }

qjs::Value finish(qjs::Context& context, const Args& args, FsRequest request) {
  submit_fs_callback_request(context, std::move(request), callback_of(args), qjs::Value(context.ctx, JS_UNDEFINED), 0);
  return null_value(context);
}

// writeFile and appendFile: the callback hears only of a failure.
qjs::Value write_or_append_callback(qjs::Context& context, const Args& args, bool append) {
  if (!callback_given(context, args, append ? 3 : 2, 3)) return null_value(context);
  const OptionalValue options = args.size() >= 4 ? OptionalValue(args[2]) : std::nullopt;
  submit_fs_callback_request(context, write_file_request(context, args[0], args[1], options, append),
                             callback_of(args), qjs::Value(context.ctx, JS_UNDEFINED), 0, true);
  return null_value(context);
}

// A request naming one path.
qjs::Value path_request(qjs::Context& context, const Args& args, int32_t kind) {
  return finish(context, args, one_path_request(context, kind, args[0]));
}

}  // namespace

FsRequest new_fs_request(qjs::Context& context, int32_t kind) {
  FsRequest request;
  request.id = next_fs_request_id(context.ctx);
  request.owner = context.ctx;
  request.kind = kind;
  return request;
}

FsRequest descriptor_request(qjs::Context& context, int32_t fd, int32_t kind, const char* syscall) {
  FsRequest request = new_fs_request(context, kind);
  request.fd = fd;
  request.fd_state = lookup_open_fd(context, fd, syscall);
  return request;
}

std::optional<int32_t> descriptor_argument(qjs::Context& context, const qjs::Value& value, const char* syscall) {
  if (auto fd = file_handle_descriptor(value)) return fd;
  if (!JS_IsNumber(value.get())) return std::nullopt;
  return parse_fd_argument(context, value, syscall);
}

FsRequest one_path_request(qjs::Context& context, int32_t kind, const qjs::Value& path) {
  FsRequest request = new_fs_request(context, kind);
  request.path = path_text(context, path, kind == Mkdtemp ? "prefix" : "path");
  return request;
}

FsRequest copy_file_request(qjs::Context& context, const qjs::Value& src, const qjs::Value& dest,
                            const OptionalValue& mode) {
  FsRequest request = new_fs_request(context, CopyFile);
  request.path = path_text(context, src, "src");
  request.dest = path_text(context, dest, "dest");
  request.exclusive = mode && to_non_negative_integer(context, *mode, "mode") != 0;
  return request;
}

FsRequest cp_request(qjs::Context& context, const qjs::Value& src, const qjs::Value& dest,
                     const OptionalValue& options) {
  FsRequest request = new_fs_request(context, Cp);
  request.path = path_text(context, src, "src");
  request.dest = path_text(context, dest, "dest");
  request.recursive = get_bool_option(options, "recursive", false);
  request.force = get_bool_option(options, "force", true);
  return request;
}

FsRequest two_path_request(qjs::Context& context, int32_t kind, const qjs::Value& from, const qjs::Value& to) {
  FsRequest request = new_fs_request(context, kind);
  request.path = path_text(context, from, kind == Link ? "existingPath" : "oldPath");
  request.dest = path_text(context, to, "newPath");
  return request;
}

FsRequest utimes_request(qjs::Context& context, const qjs::Value& path, const qjs::Value& atime,
                         const qjs::Value& mtime) {
  FsRequest request = new_fs_request(context, Utimes);
  request.path = path_text(context, path, "path");
  request.atime = to_fs_time(context, atime, "atime");
  request.mtime = to_fs_time(context, mtime, "mtime");
  return request;
}

FsRequest mkdir_request(qjs::Context& context, const qjs::Value& path, const OptionalValue& options) {
  FsRequest request = new_fs_request(context, Mkdir);
  request.path = path_text(context, path, "path");
  const MkdirOptions parsed = parse_mkdir_options(context, options);
  request.recursive = parsed.recursive;
  request.mode = static_cast<int32_t>(parsed.mode);
  return request;
}

FsRequest readdir_request(qjs::Context& context, const qjs::Value& path, const OptionalValue& options) {
  FsRequest request = new_fs_request(context, ReadDir);
  request.path = path_text(context, path, "path");
  request.with_file_types = get_bool_option(options, "withFileTypes", false);
  return request;
}

FsRequest rm_request(qjs::Context& context, const qjs::Value& path, const OptionalValue& options) {
  FsRequest request = new_fs_request(context, Rm);
  request.path = path_text(context, path, "path");
  request.recursive = get_bool_option(options, "recursive", false);
  request.force = get_bool_option(options, "force", false);
  return request;
}

FsRequest chmod_request(qjs::Context& context, const qjs::Value& path, const qjs::Value& mode) {
  FsRequest request = new_fs_request(context, Chmod);
  request.path = path_text(context, path, "path");
  request.mode = static_cast<int32_t>(parse_fs_mode(context, mode));
  return request;
}

FsRequest truncate_request(qjs::Context& context, const qjs::Value& target, const OptionalValue& length) {
  const auto fd = descriptor_argument(context, target, "ftruncate");
  FsRequest request = fd ? descriptor_request(context, *fd, Ftruncate, "ftruncate") : new_fs_request(context, Truncate);
  if (!fd) request.path = path_text(context, target, "path");
  if (length) request.length = to_non_negative_integer(context, *length, "length");
  return request;
}

FsRequest read_to_end_request(qjs::Context& context, int32_t fd, const OptionalValue& options) {
  FsRequest request = descriptor_request(context, fd, ReadToEnd, "read");
  request.encoding = fs_encoding_option(context, options);
  validate_fs_encoding(request.encoding);
  return request;
}

FsRequest write_to_descriptor_request(qjs::Context& context, int32_t fd, const qjs::Value& data,
                                      const OptionalValue& options, bool append) {
  const std::string encoding = fs_encoding_option(context, options);
  validate_fs_encoding(encoding);
  std::vector<uint8_t> bytes = fs_data_to_bytes(context, data, encoding);
  // At the file's position (at its end when opened for appending), or at its end for an
  // append.
  FsRequest request = descriptor_request(context, fd, append ? WriteAtEnd : Write, "write");
  request.data = std::move(bytes);
  return request;
}

FsRequest read_file_request(qjs::Context& context, const qjs::Value& target, const std::string& encoding) {
  validate_fs_encoding(encoding);
  const auto fd = descriptor_argument(context, target, "read");
  FsRequest request = fd ? descriptor_request(context, *fd, ReadToEnd, "read") : new_fs_request(context, ReadFile);
  if (!fd) request.path = path_text(context, target, "path");
  request.encoding = encoding;
  return request;
}

FsRequest write_file_request(qjs::Context& context, const qjs::Value& target, const qjs::Value& data,
                             const OptionalValue& options, bool append, std::optional<ByteView>* borrow) {
  const std::string encoding = fs_encoding_option(context, options);
  validate_fs_encoding(encoding);
  // Typed-array bytes are taken last: reading the other arguments may run script that
  // detaches or shrinks their buffer.
  const bool typed_array = acquire_byte_view(context.ctx, data.get()).has_value();
  std::vector<uint8_t> bytes;
  if (!typed_array) bytes = fs_data_to_bytes(context, data, encoding);
  FsRequest request;
  if (auto fd = descriptor_argument(context, target, "write")) {
    request = descriptor_request(context, *fd, append ? WriteAtEnd : Write, "write");
  } else {
    request = new_fs_request(context, append ? AppendFile : WriteFile);
    request.path = path_text(context, target, "path");
    const WriteOptions write = write_options(context, options, append ? "a" : "w");
    request.flags = write.flag;
    request.mode = static_cast<int32_t>(write.mode);
  }
  if (!typed_array) {
    request.data = std::move(bytes);
  } else if (borrow && (*borrow = acquire_byte_view(context.ctx, data.get()))) {
    request.borrowed = std::span<const uint8_t>((*borrow)->data, (*borrow)->size);
  } else {
    request.data = fs_data_to_bytes(context, data, encoding);
  }
  return request;
}

FsRequest open_request(qjs::Context& context, const qjs::Value& path, const OptionalValue& flags,
                       const OptionalValue& mode) {
  FsRequest request = new_fs_request(context, Open);
  request.path = path_text(context, path, "path");
  request.flags = flags && !flags->isUndefined() ? value_to_string(*flags) : std::string("r");
  if (mode && !mode->isUndefined()) request.mode = static_cast<int32_t>(parse_fs_mode(context, *mode));
  return request;
}

FsRequest close_request(qjs::Context& context, int32_t fd) {
  FsRequest request = descriptor_request(context, fd, Close, "close");
  remove_descriptor(context.ctx, fd);
  return request;
}

FsRequest symlink_request(qjs::Context& context, const qjs::Value& target, const qjs::Value& link,
                          const OptionalValue& type) {
  FsRequest request = new_fs_request(context, Symlink);
  const std::string target_text = path_text(context, target, "target");
  request.dest = path_text(context, link, "path");
  request.symlink_type = parse_symlink_type(context, type, target_text, request.dest);
  request.path = request.symlink_type == 2 ? junction_target(target_text, request.dest) : target_text;
  return request;
}

ReadTarget read_target(qjs::Context& context, const qjs::Value& buffer, const OptionalValue& offset,
                       const OptionalValue& length) {
  auto view = acquire_byte_view(context.ctx, buffer.get());
  if (!view) throw_fs_type_error(context, "buffer must be a Buffer or Uint8Array");
  const uint64_t size = view->size;
  ReadTarget target;
  target.offset = offset ? to_non_negative_integer(context, *offset, "offset") : 0;
  target.length = length ? to_non_negative_integer(context, *length, "length")
                         : size - std::min<uint64_t>(size, target.offset);
  if (target.offset > size || target.length > size - target.offset) {
    throw_fs_range_error(context, "offset + length is outside the buffer bounds");
  }
  return target;
}

FsRequest read_request(qjs::Context& context, int32_t fd, const qjs::Value& buffer, const OptionalValue& offset,
                       const OptionalValue& length, const OptionalValue& position, uint64_t& at) {
  const ReadTarget target = read_target(context, buffer, offset, length);
  FsRequest request = descriptor_request(context, fd, Read, "read");
  request.length = target.length;
  request.set_position(parse_fs_position(context, position));
  at = target.offset;
  return request;
}

FsRequest write_request(qjs::Context& context, int32_t fd, const qjs::Value& data, const OptionalValue& first,
                        const OptionalValue& second, const OptionalValue& third) {
  std::vector<uint8_t> bytes;
  std::optional<int64_t> position;
  if (data.isString()) {
    position = parse_fs_position(context, first);
    bytes = fs_data_to_bytes(context, data, second && second->isString() ? value_to_string(*second) : "utf8");
  } else {
    bytes = write_buffer_bytes(context, data, first, second);
    position = parse_fs_position(context, third);
  }
  FsRequest request = descriptor_request(context, fd, Write, "write");
  request.data = std::move(bytes);
  request.set_position(position);
  return request;
}

std::vector<uint8_t> write_buffer_bytes(qjs::Context& context, const qjs::Value& data, const OptionalValue& offset,
                                        const OptionalValue& length) {
  std::vector<uint8_t> bytes;
  if (!append_js_bytes(context.ctx, data.get(), &bytes)) {
    if (JS_HasException(context.ctx)) throw qjs::exception(context.ctx);
    throw_fs_type_error(context, "data must be a string, Buffer, or Uint8Array");
  }
  const uint64_t from = offset ? to_non_negative_integer(context, *offset, "offset") : 0;
  const uint64_t count = length ? to_non_negative_integer(context, *length, "length")
                                : bytes.size() - std::min<uint64_t>(bytes.size(), from);
  if (from > bytes.size() || count > bytes.size() - from) {
    throw_fs_range_error(context, "offset + length is outside the buffer bounds");
  }
  if (from == 0 && count == bytes.size()) return bytes;
  return std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(from),
                              bytes.begin() + static_cast<ptrdiff_t>(from + count));
}

FsRequest access_request(qjs::Context& context, const qjs::Value& path, const OptionalValue& mode) {
  FsRequest request = new_fs_request(context, Access);
  request.path = path_text(context, path, "path");
  if (mode && !mode->isNullish()) {
    request.access_mode = static_cast<int32_t>(to_non_negative_integer(context, *mode, "mode") & 0x7fffffff);
  }
  return request;
}

qjs::Value read_file_callback(qjs::Context& context, Args args) {
  if (!callback_given(context, args, 1, 2)) return null_value(context);
  std::string encoding;
  for (size_t i = 1; i + 1 < args.size() && encoding.empty(); ++i) encoding = fs_encoding_option(context, args[i]);
  return finish(context, args, read_file_request(context, args[0], encoding));
}

qjs::Value write_file_callback(qjs::Context& context, Args args) {
  return write_or_append_callback(context, args, false);
}

qjs::Value append_file_callback(qjs::Context& context, Args args) {
  return write_or_append_callback(context, args, true);
}

qjs::Value copy_file_callback(qjs::Context& context, Args args) {
  if (!callback_given(context, args, 3, 3)) return null_value(context);
  const OptionalValue mode = args.size() >= 4 ? OptionalValue(args[2]) : std::nullopt;
  return finish(context, args, copy_file_request(context, args[0], args[1], mode));
}

qjs::Value cp_callback(qjs::Context& context, Args args) {
  if (!callback_given(context, args, 3, 3)) return null_value(context);
  const OptionalValue options = args.size() >= 4 ? OptionalValue(args[2]) : std::nullopt;
  return finish(context, args, cp_request(context, args[0], args[1], options));
}

qjs::Value rename_or_link_callback(qjs::Context& context, Args args, int32_t kind) {
  if (!callback_given(context, args, 3, 2)) return null_value(context);
  return finish(context, args, two_path_request(context, kind, args[0], args[1]));
}

qjs::Value unlink_callback(qjs::Context& context, Args args) {
  if (!callback_given(context, args, 2, 1)) return null_value(context);
  return path_request(context, args, Unlink);
}

qjs::Value rm_callback(qjs::Context& context, Args args) {
  if (!callback_given(context, args, 2, 2)) return null_value(context);
  return finish(context, args, rm_request(context, args[0], args.size() >= 3 ? OptionalValue(args[1]) : std::nullopt));
}

qjs::Value mkdtemp_callback(qjs::Context& context, Args args) {
  if (!callback_given(context, args, 2, 2)) return null_value(context);
  return path_request(context, args, Mkdtemp);
}

qjs::Value chmod_callback(qjs::Context& context, Args args) {
  if (!callback_given(context, args, 3, 2)) return null_value(context);
  return finish(context, args, chmod_request(context, args[0], args[1]));
}

qjs::Value symlink_callback(qjs::Context& context, Args args) {
  if (!callback_given(context, args, 3, 3)) return null_value(context);
  const OptionalValue type = args.size() >= 4 ? OptionalValue(args[2]) : std::nullopt;
  return finish(context, args, symlink_request(context, args[0], args[1], type));
}

qjs::Value readlink_callback(qjs::Context& context, Args args) {
  if (!callback_given(context, args, 2, 2)) return null_value(context);
  return path_request(context, args, Readlink);
}

qjs::Value truncate_callback(qjs::Context& context, Args args) {
  if (!callback_given(context, args, 2, 2)) return null_value(context);
  const OptionalValue length = args.size() >= 3 ? OptionalValue(args[1]) : std::nullopt;
  return finish(context, args, truncate_request(context, args[0], length));
}

qjs::Value utimes_callback(qjs::Context& context, Args args) {
  if (!callback_given(context, args, 4, 3)) return null_value(context);
  return finish(context, args, utimes_request(context, args[0], args[1], args[2]));
}

qjs::Value open_callback(qjs::Context& context, Args args) {
  if (!callback_given(context, args, 3, 3)) return null_value(context);
  const OptionalValue mode = args.size() >= 4 ? OptionalValue(args[2]) : std::nullopt;
  return finish(context, args, open_request(context, args[0], args[1], mode));
}

qjs::Value read_callback(qjs::Context& context, Args args) {
  if (!callback_given(context, args, 6, 5)) return null_value(context);
  const int32_t fd = parse_fd_argument(context, args[0], "read");
  uint64_t at = 0;
  FsRequest request = read_request(context, fd, args[1], args[2], args[3], args[4], at);
  submit_fs_callback_request(context, std::move(request), callback_of(args), args[1], static_cast<int64_t>(at));
  return null_value(context);
}

qjs::Value write_callback(qjs::Context& context, Args args) {
  if (!callback_given(context, args, 3, 5)) return null_value(context);
  const int32_t fd = parse_fd_argument(context, args[0], "write");
  FsRequest request;
  if (args[1].isString()) {
    request = write_request(context, fd, args[1], args.size() >= 4 ? OptionalValue(args[2]) : std::nullopt,
                            args.size() >= 5 ? OptionalValue(args[3]) : std::nullopt, std::nullopt);
  } else {
    // No defaults here: with fewer places the callback stands in the first missing one
    // and its converter refuses it.
    request = write_request(context, fd, args[1], args[2], argument(args, 3), argument(args, 4));
  }
  submit_fs_callback_request(context, std::move(request), callback_of(args), args[1], 0);
  return null_value(context);
}

qjs::Value close_callback(qjs::Context& context, Args args) {
  if (!callback_given(context, args, 2, 1)) return null_value(context);
  return finish(context, args, close_request(context, parse_fd_argument(context, args[0], "close")));
}

qjs::Value mkdir_callback(qjs::Context& context, Args args) {
  if (!callback_given(context, args, 1, 2)) return null_value(context);
  return finish(context, args, mkdir_request(context, args[0], args.size() >= 3 ? OptionalValue(args[1]) : std::nullopt));
}

qjs::Value readdir_callback(qjs::Context& context, Args args) {
  if (!callback_given(context, args, 2, 2)) return null_value(context);
  const OptionalValue options = args.size() >= 3 ? OptionalValue(args[args.size() - 2]) : std::nullopt;
  return finish(context, args, readdir_request(context, args[0], options));
}

qjs::Value stat_callback(qjs::Context& context, Args args, int32_t kind) {
  if (!callback_given(context, args, 2, 2)) return null_value(context);
  return path_request(context, args, kind);
}

qjs::Value access_callback(qjs::Context& context, Args args) {
  if (!callback_given(context, args, 1, 2)) return null_value(context);
  return finish(context, args, access_request(context, args[0], args.size() >= 3 ? OptionalValue(args[1]) : std::nullopt));
}

qjs::Value realpath_callback(qjs::Context& context, Args args) {
  if (!callback_given(context, args, 2, 2)) return null_value(context);
  return path_request(context, args, Realpath);
}

}  // namespace NodeCompat::Qjs::fs_internal
