// The synchronous fs functions that work on descriptors. Each takes the descriptor first
// and runs the same request as the asynchronous forms; its errors name the descriptor.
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

}  // namespace

qjs::Value open_sync(qjs::Context& context, Args args) {
  if (args.empty() || !is_path_value(args[0])) throw_fs_type_error(context, "openSync path must be a string");
  return run_fs_request_now(context, open_call(FsCall{context, std::move(args), true}));
}

double read_sync(qjs::Context& context, Args args) {
  const int32_t fd = parse_fd_argument(context, argument(args, 0), "read");
  // Unlike the other forms, the synchronous one has no buffer of its own to offer.
  if (args.size() < 2 || !acquire_byte_view(context.ctx, args[1].get())) {
    throw_fs_type_error(context, "readSync buffer must be a Buffer or Uint8Array");
  }
  ReadCall read = read_call(context, fd, Args(args.begin() + 1, args.end()), DescriptorLookup::any_entry);
  // The bytes go straight into the caller's buffer, taken again after the conversions,
  // which may have run script.
  auto view = acquire_byte_view(context.ctx, read.buffer.get());
  if (!view) throw_fs_type_error(context, "readSync buffer must be a Buffer or Uint8Array");
  if (view->size < read.at || view->size - read.at < read.request.length) {
    throw_fs_range_error(context, "offset + length is outside the buffer bounds");
  }
  read.request.into = view->data + read.at;
  return byte_count_of(context, std::move(read.request));
}

double write_sync(qjs::Context& context, Args args) {
  const int32_t fd = parse_fd_argument(context, argument(args, 0), "write");
  if (args.size() < 2) throw_fs_type_error(context, "writeSync requires data");
  // The bytes are written from the caller's memory: nothing is copied.
  std::optional<ByteView> borrowed;
  FsRequest request = write_call(context, fd, Args(args.begin() + 1, args.end()), DescriptorLookup::any_entry,
                                 "writeSync data must be a string, Buffer, or Uint8Array", &borrowed);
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
