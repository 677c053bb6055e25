// The synchronous fs functions that work on descriptors.
#include <cstring>
#include <limits>
#include <mutex>

#include "nodecompat/data/byte_view.h"
#include "nodecompat/fs/fd_table.h"
#include "nodecompat/fs/fs_errors.h"
#include "nodecompat/fs/fs_stats.h"
#include "nodecompat/fs/fs_sync_functions.h"
#include "engine/value_to_string.h"

namespace NodeCompat::Qjs::fs_internal {

namespace {

struct Descriptor {
  int32_t fd;
  std::shared_ptr<NativeFdState> state;
};

// The first argument as an open descriptor of the calling context.
Descriptor descriptor(qjs::Context& context, const Args& args, const char* syscall) {
  const int32_t fd = parse_fd_argument(context, argument(args, 0), syscall);
  return {fd, lookup_fd(context, fd, syscall)};
}

// Bytes [offset, offset + length) must lie within `size`.
void check_bounds(qjs::Context& context, uint64_t size, uint64_t offset, uint64_t length) {
  if (size < offset || size - offset < length) throw_fs_range_error(context, "offset + length is outside the buffer bounds");
}

}  // namespace

int32_t open_sync(qjs::Context& context, Args args) {
  if (args.empty() || !args[0].isString()) throw_fs_type_error(context, "openSync path must be a string");
  const std::string path = path_text(context, args[0], "path");
  const std::string flags = given(args, 1) ? value_to_string(args[1]) : std::string("r");
  const uint32_t mode = given(args, 2) ? parse_fs_mode(context, args[2]) : 0666;
  std::error_code error;
  auto handle = open_native_file(path, flags, mode, error);
  if (!handle) throw_native_error(context, error, "open", path);
  return add_descriptor(context.ctx, std::move(handle), flags.find('a') != std::string::npos);
}

double read_sync(qjs::Context& context, Args args) {
  auto [fd, state] = descriptor(context, args, "read");
  auto view = args.size() > 1 ? acquire_byte_view(context.ctx, args[1].get()) : std::nullopt;
  if (!view) throw_fs_type_error(context, "readSync buffer must be a Buffer or Uint8Array");
  if (args.size() < 4) throw_fs_range_error(context, "readSync requires offset and length");
  const uint64_t offset = to_non_negative_integer(context, args[2], "offset");
  const uint64_t length = to_non_negative_integer(context, args[3], "length");
  check_bounds(context, view->size, offset, length);
  const auto position = parse_fs_position(context, argument(args, 4));
  std::lock_guard lock(state->mutex);
  const int64_t at = position ? *position : state->position;
  if (length == 0) return 0;
  std::error_code error;
  auto count = state->handle->read_at(at, view->data + offset, length, error);
  if (!count) throw_fs_error(context, fs_error_code(error), "read", std::nullopt, fd);
  if (!position) state->position += static_cast<int64_t>(*count);
  return static_cast<double>(*count);
}

double write_sync(qjs::Context& context, Args args) {
  auto [fd, state] = descriptor(context, args, "write");
  if (args.size() < 2) throw_fs_type_error(context, "writeSync requires data");
  std::vector<uint8_t> bytes;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::optional<int64_t> position;
  if (args[1].isString()) {
    position = parse_fs_position(context, argument(args, 2));
    const std::string encoding = args.size() > 3 && args[3].isString() ? value_to_string(args[3]) : "utf8";
    bytes = fs_data_to_bytes(context, args[1], encoding);
    length = bytes.size();
  } else {
    if (!append_js_bytes(context.ctx, args[1].get(), &bytes)) {
      if (JS_HasException(context.ctx)) throw qjs::exception(context.ctx);
      throw_fs_type_error(context, "writeSync data must be a string, Buffer, or Uint8Array");
    }
    if (args.size() > 2) offset = to_non_negative_integer(context, args[2], "offset");
    if (args.size() > 3) {
      length = to_non_negative_integer(context, args[3], "length");
    } else {
      length = offset < bytes.size() ? bytes.size() - offset : 0;
    }
    check_bounds(context, bytes.size(), offset, length);
    position = parse_fs_position(context, argument(args, 4));
  }
  std::lock_guard lock(state->mutex);
  std::error_code error;
  std::optional<uint64_t> count;
  if (state->append) {
    count = state->handle->append(bytes.data() + offset, length, error);
  } else {
    count = state->handle->write_at(position ? *position : state->position, bytes.data() + offset, length, error);
  }
  if (!count) throw_fs_error(context, fs_error_code(error), "write", std::nullopt, fd);
  if (!state->append && !position) state->position += static_cast<int64_t>(*count);
  return static_cast<double>(*count);
}

qjs::Value fstat_sync(qjs::Context& context, Args args) {
  auto [fd, state] = descriptor(context, args, "fstat");
  std::error_code error;
  auto stat = state->handle->stat(error);
  if (!stat) throw_fs_error(context, fs_error_code(error), "fstat", std::nullopt, fd);
  return make_stats_object(context, *stat, get_bool_option(argument(args, 1), "bigint", false));
}

qjs::Value ftruncate_sync(qjs::Context& context, Args args) {
  auto [fd, state] = descriptor(context, args, "ftruncate");
  const uint64_t length = given(args, 1) ? to_non_negative_integer(context, args[1], "length") : 0;
  std::error_code error;
  if (!state->handle->truncate(static_cast<int64_t>(length), error)) {
    throw_fs_error(context, fs_error_code(error), "ftruncate", std::nullopt, fd);
  }
  return null_value(context);
}

qjs::Value fsync_sync(qjs::Context& context, Args args, bool data_only) {
  const char* syscall = data_only ? "fdatasync" : "fsync";
  auto [fd, state] = descriptor(context, args, syscall);
  std::error_code error;
  if (!state->handle->sync(data_only, error)) {
    throw_fs_error(context, fs_error_code(error), syscall, std::nullopt, fd);
  }
  return null_value(context);
}

qjs::Value close_sync(qjs::Context& context, Args args) {
  auto [fd, state] = descriptor(context, args, "close");
  remove_descriptor(context.ctx, fd);
  std::error_code error;
  if (!state->handle->close(error)) throw_fs_error(context, fs_error_code(error), "close", std::nullopt, fd);
  return null_value(context);
}

}  // namespace NodeCompat::Qjs::fs_internal
