#pragma once

// The one reading of each fs function's arguments. The synchronous, callback and promise
// forms of a function pass their arguments here (the callback form without its callback)
// and get back the one request they all run: the forms differ in how the result is
// delivered, not in what they ask for or in the defaults of what is left out. Checks run
// in argument order.

#include <cstdint>
#include <optional>
#include <string>

#include "nodecompat/data/byte_view.h"
#include "nodecompat/fs/fs_requests.h"
#include "nodecompat/fs/fs_sync_functions.h"

namespace NodeCompat::Qjs::fs_internal {

// One call's arguments as its form passes them on, and whether it is the synchronous
// form: a few messages name the synchronous function, and a few options only it reads.
struct FsCall {
  qjs::Context& context;
  Args args;
  bool sync = false;

  size_t size() const { return args.size(); }
  const qjs::Value& operator[](size_t index) const { return args[index]; }
  OptionalValue at(size_t index) const { return argument(args, index); }
  // Throws when fewer than `count` arguments came: "<function>[Sync] requires <what>", a
  // TypeError or a plain Error.
  void require(size_t count, const char* function, const char* what, bool type_error) const;
};

// A request of the kind with a fresh id, owned by the calling context.
FsRequest new_fs_request(qjs::Context& context, int32_t kind);

// A request of the kind on the open descriptor `fd` of the context; EBADF (with `fd`)
// when it is not open.
FsRequest descriptor_request(qjs::Context& context, int32_t fd, int32_t kind, const char* syscall);

// The descriptor a whole-file call acts on when its first argument stands for an open
// file rather than naming one: a FileHandle's own descriptor, or a number (EBADF without
// `fd` when it cannot be a descriptor). Nothing for a path. A number is never a file name.
std::optional<int32_t> descriptor_argument(qjs::Context& context, const qjs::Value& value, const char* syscall);

// (path[, options]): the encoding is the first one named among the options.
FsRequest read_file_call(const FsCall& call);
// (file, data[, options]). With `borrow`, typed-array data stays in the caller's memory,
// held there by the view; only for a request run at once.
FsRequest write_file_call(const FsCall& call, bool append, std::optional<ByteView>* borrow = nullptr);
// (src, dest[, mode]) and (src, dest[, options]).
FsRequest copy_file_call(const FsCall& call);
FsRequest cp_call(const FsCall& call);
// (oldPath, newPath): Rename or Link.
FsRequest two_path_call(const FsCall& call, int32_t kind);
// (path[, options]): Unlink, and Mkdtemp, Readlink and Realpath, whose options name the
// encoding of the answer.
FsRequest one_path_call(const FsCall& call, int32_t kind);
// (path[, options]): `recursive` and `force` false unless set.
FsRequest rm_call(const FsCall& call);
// (path, mode).
FsRequest chmod_call(const FsCall& call);
// (target, path[, type]): a junction's target made absolute.
FsRequest symlink_call(const FsCall& call);
// (path or open file[, len]): len 0 when left out or undefined.
FsRequest truncate_call(const FsCall& call);
// (path, atime, mtime). The synchronous form checks mtime before atime.
FsRequest utimes_call(const FsCall& call);
// (path[, flags[, mode]]): flags "r" and mode 0o666 when left out, null or undefined.
FsRequest open_call(const FsCall& call);
// (path[, options]).
FsRequest mkdir_call(const FsCall& call);
FsRequest readdir_call(const FsCall& call);
// (path[, options]): Stat or Lstat; only the synchronous form gives BigInt fields.
FsRequest stat_call(const FsCall& call, int32_t kind);
// (path[, mode]): F_OK when left out, null or undefined.
FsRequest access_call(const FsCall& call);

// Which table entry a descriptor call needs: one still open (the asynchronous forms), or
// any entry, a closed file included, which the operation then reports (the synchronous
// forms).
enum class DescriptorLookup { open_only, any_entry };

// A read into a caller's (or a fresh) buffer, and where in it the bytes go.
struct ReadCall {
  FsRequest request;
  qjs::Value buffer;
  uint64_t at = 0;
};
// The arguments after the descriptor: (), (options), (buffer), (buffer, options) or
// (buffer, offset[, length[, position]]). Without a buffer a fresh 16 KiB Buffer is read
// into; without an offset 0, without a length the rest of the buffer, without a
// position the descriptor's own.
ReadCall read_call(qjs::Context& context, int32_t fd, const Args& rest, DescriptorLookup lookup);

// The arguments after the descriptor: (string[, position[, encoding]]), (bytes, options)
// or (bytes[, offset[, length[, position]]]). Only the bytes written are copied; with
// `borrow` none are, and the request writes from the caller's memory (run at once only).
// `data_error` is the TypeError message for data of no accepted kind.
FsRequest write_call(qjs::Context& context, int32_t fd, const Args& rest, DescriptorLookup lookup,
                     const char* data_error, std::optional<ByteView>* borrow = nullptr);

// The rest of the open file `fd` from its position, as text in the encoding of `options`
// when it names one.
FsRequest read_to_end_request(qjs::Context& context, int32_t fd, const OptionalValue& options);
// A whole-file write or append to the open file `fd`: the data in the encoding of `options`.
FsRequest write_to_descriptor_request(qjs::Context& context, int32_t fd, const qjs::Value& data,
                                      const OptionalValue& options, bool append);
// Close of an open descriptor of the context; its number is dead from the call on, though
// the file closes later.
FsRequest close_request(qjs::Context& context, int32_t fd);

}  // namespace NodeCompat::Qjs::fs_internal
