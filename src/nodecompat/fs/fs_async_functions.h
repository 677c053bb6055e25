#pragma once

// The asynchronous fs functions: each checks and converts its arguments on the calling
// thread (bad arguments throw from the call), builds one request and hands it to the pool
// with the callback that waits for it, or returns the promise that does. Also the request
// builders that the callback forms, the promise forms, FileHandle and the synchronous
// forms share: the forms differ in how a result is delivered, not in what they ask for.

#include <cstdint>
#include <optional>
#include <string>

#include "nodecompat/data/byte_view.h"
#include "nodecompat/fs/fs_requests.h"
#include "nodecompat/fs/fs_sync_functions.h"

namespace NodeCompat::Qjs::fs_internal {

// A request of the kind with a fresh id, owned by the calling context.
FsRequest new_fs_request(qjs::Context& context, int32_t kind);

// A request of the kind on the open descriptor `fd` of the context; EBADF (with `fd`)
// when it is not open.
FsRequest descriptor_request(qjs::Context& context, int32_t fd, int32_t kind, const char* syscall);

// The descriptor a whole-file call acts on when its first argument stands for an open
// file rather than naming one: a FileHandle's own descriptor, or a number (EBADF without
// `fd` when it cannot be a descriptor). Nothing for a path. A number is never a file name.
std::optional<int32_t> descriptor_argument(qjs::Context& context, const qjs::Value& value, const char* syscall);

// The requests that the synchronous, callback and promise forms build alike from their
// arguments (after each form's own count check); the forms differ only in how the result
// is delivered. Checks run in argument order.
// A request that names one path (the prefix of Mkdtemp).
FsRequest one_path_request(qjs::Context& context, int32_t kind, const qjs::Value& path);
FsRequest copy_file_request(qjs::Context& context, const qjs::Value& src, const qjs::Value& dest,
                            const OptionalValue& mode);
FsRequest cp_request(qjs::Context& context, const qjs::Value& src, const qjs::Value& dest,
                     const OptionalValue& options);
// Rename or Link.
FsRequest two_path_request(qjs::Context& context, int32_t kind, const qjs::Value& from, const qjs::Value& to);
// The callback and promise forms of utimes: the path, atime, then mtime.
FsRequest utimes_request(qjs::Context& context, const qjs::Value& path, const qjs::Value& atime,
                         const qjs::Value& mtime);
// mkdir and readdir: the path, then the options.
FsRequest mkdir_request(qjs::Context& context, const qjs::Value& path, const OptionalValue& options);
FsRequest readdir_request(qjs::Context& context, const qjs::Value& path, const OptionalValue& options);
// The callback and promise forms of rm: `recursive` and `force` by truthiness, both false
// by default.
FsRequest rm_request(qjs::Context& context, const qjs::Value& path, const OptionalValue& options);
FsRequest chmod_request(qjs::Context& context, const qjs::Value& path, const qjs::Value& mode);
// A path, or an open file named by a FileHandle or a descriptor number (Ftruncate).
FsRequest truncate_request(qjs::Context& context, const qjs::Value& target, const OptionalValue& length);
// The rest of the open file `fd` from its position, as text in the encoding of `options`
// when it names one.
FsRequest read_to_end_request(qjs::Context& context, int32_t fd, const OptionalValue& options);
// A whole-file write or append to the open file `fd`: the data in the encoding of `options`.
FsRequest write_to_descriptor_request(qjs::Context& context, int32_t fd, const qjs::Value& data,
                                      const OptionalValue& options, bool append);
// readFile of a path or of an open file (ReadToEnd), as text in `encoding` when it is not
// empty: the encoding is checked before the file it names.
FsRequest read_file_request(qjs::Context& context, const qjs::Value& target, const std::string& encoding);
// writeFile or appendFile of a path or of an open file: the encoding of `options`, the
// data, the file, then the path's flag and mode. With `borrow`, typed-array data stays in
// the caller's memory, held there by the view; only for a request run at once.
FsRequest write_file_request(qjs::Context& context, const qjs::Value& target, const qjs::Value& data,
                             const OptionalValue& options, bool append, std::optional<ByteView>* borrow = nullptr);

// open: the path, the flags ("r" when absent or undefined), the mode (0o666 likewise).
FsRequest open_request(qjs::Context& context, const qjs::Value& path, const OptionalValue& flags,
                       const OptionalValue& mode);
// Close of an open descriptor of the context; its number is dead from the call on, though
// the file closes later.
FsRequest close_request(qjs::Context& context, int32_t fd);

// symlink: the target, the link path, then the type (a junction's target made absolute).
FsRequest symlink_request(qjs::Context& context, const qjs::Value& target, const qjs::Value& link,
                          const OptionalValue& type);

// fs.read and FileHandle.read into the caller's typed array: the buffer, offset and length,
// the descriptor, then the position. Where in the buffer the bytes go is left in `at`.
FsRequest read_request(qjs::Context& context, int32_t fd, const qjs::Value& buffer, const OptionalValue& offset,
                       const OptionalValue& length, const OptionalValue& position, uint64_t& at);
// fs.write and FileHandle.write: a string (`first` the position, `second` the encoding) or
// bytes (`first` the offset, `second` the length, `third` the position); the data and
// position, then the descriptor.
FsRequest write_request(qjs::Context& context, int32_t fd, const qjs::Value& data, const OptionalValue& first,
                        const OptionalValue& second, const OptionalValue& third);

// The buffer, offset and length of a read into a caller's typed array.
struct ReadTarget {
  uint64_t offset = 0;
  uint64_t length = 0;
};
ReadTarget read_target(qjs::Context& context, const qjs::Value& buffer, const OptionalValue& offset,
                       const OptionalValue& length);

// The bytes of a buffer-form write: the data from `offset` for `length` (both default
// to the whole data when absent).
std::vector<uint8_t> write_buffer_bytes(qjs::Context& context, const qjs::Value& data, const OptionalValue& offset,
                                        const OptionalValue& length);

// access: the path, then the mode (F_OK when absent, null or undefined).
FsRequest access_request(qjs::Context& context, const qjs::Value& path, const OptionalValue& mode);

// Callback forms, in the order of the module object.
qjs::Value read_file_callback(qjs::Context& context, Args args);
qjs::Value write_file_callback(qjs::Context& context, Args args);
qjs::Value append_file_callback(qjs::Context& context, Args args);
qjs::Value copy_file_callback(qjs::Context& context, Args args);
qjs::Value cp_callback(qjs::Context& context, Args args);
qjs::Value rename_or_link_callback(qjs::Context& context, Args args, int32_t kind);
qjs::Value unlink_callback(qjs::Context& context, Args args);
qjs::Value rm_callback(qjs::Context& context, Args args);
qjs::Value mkdtemp_callback(qjs::Context& context, Args args);
qjs::Value chmod_callback(qjs::Context& context, Args args);
qjs::Value symlink_callback(qjs::Context& context, Args args);
qjs::Value readlink_callback(qjs::Context& context, Args args);
qjs::Value truncate_callback(qjs::Context& context, Args args);
qjs::Value utimes_callback(qjs::Context& context, Args args);
qjs::Value open_callback(qjs::Context& context, Args args);
qjs::Value read_callback(qjs::Context& context, Args args);
qjs::Value write_callback(qjs::Context& context, Args args);
qjs::Value close_callback(qjs::Context& context, Args args);
qjs::Value mkdir_callback(qjs::Context& context, Args args);
qjs::Value readdir_callback(qjs::Context& context, Args args);
qjs::Value stat_callback(qjs::Context& context, Args args, int32_t kind);
qjs::Value access_callback(qjs::Context& context, Args args);
qjs::Value realpath_callback(qjs::Context& context, Args args);

}  // namespace NodeCompat::Qjs::fs_internal
