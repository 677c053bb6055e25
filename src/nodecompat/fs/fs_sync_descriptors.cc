// The synchronous fs functions that work on descriptors. Each reads its own arguments in
// its own order (the descriptor first) and runs the same request as the asynchronous
// forms; its errors name the descriptor.
#include <cstring>
#include <limits>

#include "nodecompat/data/byte_view.h"
#include "nodecompat/fs/fd_table.h"
#include "nodecompat/fs/fs_async_functions.h"
#include "nodecompat/fs/fs_errors.h"
#include "nodecompat/fs/fs_pending_calls.h"
#include "nodecompat/fs/fs_sync_functions.h"
#include "engine/value_to_string.h"

namespace NodeCompat::Qjs::fs_internal {

namespace {

// A request on the descriptor in the first argument, looked up before any other argument
// is read. An entry whose file is closed is still found: the operation reports it.
FsRequest descriptor_argument_request(qjs::Context& context, const Args& args, int32_t kind, const char* syscall) {
  FsRequest request = new_fs_request(context, kind);
  request.fd = parse_fd_argument(context, argument(args, 0), syscall);
  request.fd_state = lookup_fd(context, request.fd, syscall);
  return request;
}

qjs::Value run_on_descriptor(qjs::Context& context, FsRequest request) {
  return run_fs_request_now(context, std::move(request), SyncErrorNames::by_descriptor);
}

double byte_count_of(qjs::Context& context, FsRequest request) {
  return static_cast<double>(
      complete_fs_request_now(context, std::move(request), SyncErrorNames::by_descriptor).byte_count);
}

// Bytes [offset, offset + length) must lie within `size`.
void check_bounds(qjs::Context& context, uint64_t size, uint64_t offset, uint64_t length) {
  if (size < offset || size - offset < length) throw_fs_range_error(context, "offset + length is outside the buffer bounds");
}

}  // namespace

qjs::Value open_sync(qjs::Context& context, Args args) {
  if (args.empty() || !args[0].isString()) throw_fs_type_error(context, "openSync path must be a string");
  return run_fs_request_now(context, open_request(context, args[0], argument(args, 1), argument(args, 2)));
}

double read_sync(qjs::Context& context, Args args) {
  FsRequest request = descriptor_argument_request(context, args, Read, "read");
  // The bytes go straight into the caller's buffer.
  auto view = args.size() > 1 ? acquire_byte_view(context.ctx, args[1].get()) : std::nullopt;
  if (!view) throw_fs_type_error(context, "readSync buffer must be a Buffer or Uint8Array");
  if (args.size() < 4) throw_fs_range_error(context, "readSync requires offset and length");
  const uint64_t offset = to_non_negative_integer(context, args[2], "offset");
  request.length = to_non_negative_integer(context, args[3], "length");
  check_bounds(context, view->size, offset, request.length);
  request.set_position(parse_fs_position(context, argument(args, 4)));
  // Taken again after the conversions, which may have run script.
  view = acquire_byte_view(context.ctx, args[1].get());
  if (!view) throw_fs_type_error(context, "readSync buffer must be a Buffer or Uint8Array");
  check_bounds(context, view->size, offset, request.length);
  request.into = view->data + offset;
  return byte_count_of(context, std::move(request));
}

double write_sync(qjs::Context& context, Args args) {
  FsRequest request = descriptor_argument_request(context, args, Write, "write");
  if (args.size() < 2) throw_fs_type_error(context, "writeSync requires data");
  if (args[1].isString()) {
    request.set_position(parse_fs_position(context, argument(args, 2)));
    const std::string encoding = args.size() > 3 && args[3].isString() ? value_to_string(args[3]) : "utf8";
    request.data = fs_data_to_bytes(context, args[1], encoding);
    return byte_count_of(context, std::move(request));
  }
  std::vector<uint8_t> bytes;
  if (!append_js_bytes(context.ctx, args[1].get(), &bytes)) {
    if (JS_HasException(context.ctx)) throw qjs::exception(context.ctx);
    throw_fs_type_error(context, "writeSync data must be a string, Buffer, or Uint8Array");
  }
  const uint64_t offset = args.size() > 2 ? to_non_negative_integer(context, args[2], "offset") : 0;
  uint64_t length = offset < bytes.size() ? bytes.size() - offset : 0;
  if (args.size() > 3) length = to_non_negative_integer(context, args[3], "length");
  check_bounds(context, bytes.size(), offset, length);
  request.set_position(parse_fs_position(context, argument(args, 4)));
  // The copy is ours; the request writes the part of it that was asked for.
  request.borrowed = std::span<const uint8_t>(bytes).subspan(offset, length);
  return byte_count_of(context, std::move(request));
}

qjs::Value fstat_sync(qjs::Context& context, Args args) {
  FsRequest request = descriptor_argument_request(context, args, Fstat, "fstat");
  request.bigint = get_bool_option(argument(args, 1), "bigint", false);
  return run_on_descriptor(context, std::move(request));
}

qjs::Value ftruncate_sync(qjs::Context& context, Args args) {
  FsRequest request = descriptor_argument_request(context, args, Ftruncate, "ftruncate");
  if (given(args, 1)) request.length = to_non_negative_integer(context, args[1], "length");
  run_on_descriptor(context, std::move(request));
  return null_value(context);
}

qjs::Value fsync_sync(qjs::Context& context, Args args, bool data_only) {
  run_on_descriptor(context, descriptor_argument_request(context, args, data_only ? Fdatasync : Fsync,
                                                         data_only ? "fdatasync" : "fsync"));
  return null_value(context);
}

qjs::Value close_sync(qjs::Context& context, Args args) {
  FsRequest request = descriptor_argument_request(context, args, Close, "close");
  // The number is gone even when closing the file fails.
  remove_descriptor(context.ctx, request.fd);
  run_on_descriptor(context, std::move(request));
  return null_value(context);
}

}  // namespace NodeCompat::Qjs::fs_internal
