// The one reading of each fs function's arguments, shared by its synchronous, callback
// and promise forms.
#include "nodecompat/fs/fs_signatures.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/qjs.h"
#include "engine/value_to_string.h"
#include "nodecompat/data/buffer_objects.h"
#include "nodecompat/fs/fd_table.h"
#include "nodecompat/fs/fs_errors.h"
#include "nodecompat/fs/fs_pending_calls.h"
#include "nodecompat/fs/fs_promises_module.h"

namespace NodeCompat::Qjs::fs_internal {

namespace {

// What a read into no buffer of the caller's reads into.
constexpr size_t kDefaultReadBuffer = 16384;

// For Mkdtemp the argument is named "prefix" instead of "path", since the text is the beginning of
// a name still to be completed.
FsRequest path_request(qjs::Context& context, int32_t kind, const qjs::Value& path) {
  FsRequest request = new_fs_request(context, kind);
  request.path = path_text(context, path, kind == Mkdtemp ? "prefix" : "path");
  return request;
}

// An options object in place of the numbers: an object that holds no bytes itself. Memory
// of a kind that cannot be read into (a DataView, an ArrayBuffer) is refused as a buffer
// rather than taken for options.
bool is_options_object(JSContext* ctx, const qjs::Value& value) {
  // Functions are objects to the engine as well, so they are ruled out separately.
  const JSValueConst v = value.get();
  return value.isObject() && !value.isFunction() && !acquire_byte_view(ctx, v) && !JS_IsDataView(v) &&
         !JS_IsArrayBuffer(v);
}

// A member of an options object; nothing when it is undefined, so the default applies.
OptionalValue option(const qjs::Value& options, const char* name) {
  // Only undefined counts as absent. A null member is handed on as a value, and the conversion
  // that receives it decides what it means.
  qjs::Value value = options[name];
  if (value.isUndefined()) return std::nullopt;
  return value;
}

// Where a read or write goes in its buffer and at which file position.
struct Placement {
  OptionalValue offset, length, position;
};
Placement placement_of(const qjs::Value& options) {
  return {option(options, "offset"), option(options, "length"), option(options, "position")};
}
// (buffer, options) or (buffer[, offset[, length[, position]]]).
Placement placement_after_buffer(JSContext* ctx, const Args& rest) {
  // The options form applies only when exactly one argument follows the buffer. With more
  // arguments the second is taken as the offset, whatever its type.
  if (rest.size() == 2 && is_options_object(ctx, rest[1])) return placement_of(rest[1]);
  return {argument(rest, 1), argument(rest, 2), argument(rest, 3)};
}

std::shared_ptr<NativeFdState> look_up(qjs::Context& context, int32_t fd, DescriptorLookup lookup,
                                       const char* syscall) {
  return lookup == DescriptorLookup::open_only ? lookup_open_fd(context, fd, syscall)
                                               : lookup_fd(context, fd, syscall);
}

// [offset, offset + length) of `size` bytes: both default to the whole, and must lie
// within it.
struct Window {
  uint64_t offset = 0;
  uint64_t length = 0;
};
// The offset is checked first, so `size - w.offset` cannot wrap, and no sum of offset and length
// is formed that could overflow. In a buffer of 10 bytes, offset 4 with length 6 passes and with
// length 7 throws.
void check_window(qjs::Context& context, uint64_t size, const Window& w) {
  if (w.offset > size || w.length > size - w.offset) {
    throw_fs_range_error(context, "offset + length is outside the buffer bounds", "ERR_OUT_OF_RANGE");
  }
}
Window window_of(qjs::Context& context, uint64_t size, const OptionalValue& offset, const OptionalValue& length) {
  Window w;
  w.offset = offset ? to_non_negative_integer(context, *offset, "offset") : 0;
  // The default length is what remains after the offset: offset 4 of 10 bytes gives 6. An offset
  // of 12 gives 0 instead of a wrapped number, and check_window then refuses the offset itself.
  w.length = length ? to_non_negative_integer(context, *length, "length") : size - std::min<uint64_t>(size, w.offset);
  check_window(context, size, w);
  return w;
}

}  // namespace

// Checks how many arguments there are and leaves their values to the later conversions. The
// synchronous form puts "Sync" after the name, as in "readFileSync requires a path". `type_error`
// chooses between a script TypeError and a plain runtime_error, and the callers pass what each
// function reports.
void FsCall::require(size_t count, const char* function, const char* what, bool type_error) const {
  if (args.size() >= count) return;
  const std::string message = std::string(function) + (sync ? "Sync" : "") + " requires " + what;
  if (type_error) throw_fs_type_error(context, message);
  throw std::runtime_error(message);
}

// The starting point of the requests built here. Fields that a maker does not set keep the
// defaults of FsRequest, such as mode 0666, fd -1 and no explicit position.
FsRequest new_fs_request(qjs::Context& context, int32_t kind) {
  FsRequest request;
  request.id = next_fs_request_id(context.ctx);
  request.owner = context.ctx;
  request.kind = kind;
  return request;
}

// The state is looked up now and held by the request as a shared pointer. If the number is closed
// or given to another file before the request runs, the request still refers to the file that was
// meant.
FsRequest descriptor_request(qjs::Context& context, int32_t fd, int32_t kind, const char* syscall) {
  FsRequest request = new_fs_request(context, kind);
  request.fd = fd;
  request.fd_state = lookup_open_fd(context, fd, syscall);
  return request;
}

// Tells a descriptor from a path for functions that accept both. A FileHandle is tried first
// because it is an object and would fail the number test. A result of nothing means the caller
// should read the value as a path; a number is never taken for one.
std::optional<int32_t> descriptor_argument(qjs::Context& context, const qjs::Value& value, const char* syscall) {
  if (auto fd = file_handle_descriptor(value)) return fd;
  if (!JS_IsNumber(value.get())) return std::nullopt;
  return parse_fd_argument(context, value, syscall);
}

FsRequest read_file_call(const FsCall& call) {
  call.require(1, "readFile", "a path", false);
  qjs::Context& context = call.context;
  // The first options argument that names an encoding decides it.
  std::string encoding;
  // Stops at the first argument that gives a non-empty encoding. It is validated before the path
  // or descriptor is looked at.
  for (size_t i = 1; i < call.size() && encoding.empty(); ++i) encoding = fs_encoding_option(context, call[i]);
  validate_fs_encoding(encoding);
  const auto fd = descriptor_argument(context, call[0], "read");
  // A descriptor is read from its current position to the end, while a path gives the whole file
  // from the start.
  FsRequest request = fd ? descriptor_request(context, *fd, ReadToEnd, "read") : new_fs_request(context, ReadFile);
  if (!fd) request.path = path_text(context, call[0], "path");
  request.encoding = encoding;
  return request;
}

// `borrow`, when not null, allows typed-array bytes to be used in place. It receives the view
// behind request.borrowed, so the caller must keep it until the request has run. Without it the
// bytes are copied into the request.
FsRequest write_file_call(const FsCall& call, bool append, std::optional<ByteView>* borrow) {
  call.require(2, append ? "appendFile" : "writeFile", "path and data", append);
  qjs::Context& context = call.context;
  const qjs::Value& target = call[0];
  const qjs::Value& data = call[1];
  const OptionalValue options = call.at(2);
  const std::string encoding = fs_encoding_option(context, options);
  validate_fs_encoding(encoding);
  // Typed-array bytes are taken last: reading the other arguments may run script that
  // detaches or shrinks their buffer.
  const bool typed_array = acquire_byte_view(context.ctx, data.get()).has_value();
  std::vector<uint8_t> bytes;
  // Other kinds of data are converted before the descriptor is looked up, so script run by the
  // conversion has finished by then.
  if (!typed_array) bytes = fs_data_to_bytes(context, data, encoding);
  FsRequest request;
  if (auto fd = descriptor_argument(context, target, "write")) {
    // With a descriptor the flag and mode options are not read, as the file is already open. A
    // plain write goes to the descriptor's current position and does not shorten the file first.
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
    // The view is stored in `borrow` first and the span is made from it. An empty array gives an
    // empty span, for which payload() falls back to the equally empty `data`.
    request.borrowed = std::span<const uint8_t>((*borrow)->data, (*borrow)->size);
  } else {
    // Reached for a typed array when the caller lends no view, or when its bytes can no longer be
    // viewed after the conversions above.
    request.data = fs_data_to_bytes(context, data, encoding);
  }
  return request;
}

namespace {

// copyFile and cp: the source and destination, then what the third argument says.
FsRequest source_and_destination(const FsCall& call, int32_t kind) {
  call.require(2, kind == Cp ? "cp" : "copyFile", "src and dest", true);
  FsRequest request = new_fs_request(call.context, kind);
  request.path = path_text(call.context, call[0], "src");
  request.dest = path_text(call.context, call[1], "dest");
  return request;
}

}  // namespace

FsRequest copy_file_call(const FsCall& call) {
  FsRequest request = source_and_destination(call, CopyFile);
  const OptionalValue mode = call.at(2);
  if (!mode) return request;
  // Three flags: COPYFILE_EXCL refuses an existing destination, COPYFILE_FICLONE asks for
  // a reflink where the file system can make one (the copy shares blocks where it can
  // anyway), COPYFILE_FICLONE_FORCE accepts nothing else.
  if (JS_IsNumber(mode->get())) {
    // Whole numbers outside 0 to 7 get the range message here, infinity included. Fractions and
    // NaN fail the trunc comparison and are left to to_non_negative_integer below.
    double number = 0;
    if (JS_ToFloat64(call.context.ctx, &number, mode->get()) == 0 && std::trunc(number) == number &&
        (number < 0 || number > 7)) {
      throw_mode_out_of_range(call.context, "mode is out of range: >= 0 && <= 7");
    }
  }
  const uint64_t flags = to_non_negative_integer(call.context, *mode, "mode");
  // Bit 1 is COPYFILE_EXCL and bit 4 is COPYFILE_FICLONE_FORCE, so a mode of 5 sets both fields.
  // Bit 2, COPYFILE_FICLONE, sets nothing: a mode of 2 makes an ordinary copy request.
  request.exclusive = (flags & 1) != 0;
  request.clone_only = (flags & 4) != 0;
  return request;
}

FsRequest cp_call(const FsCall& call) {
  FsRequest request = source_and_destination(call, Cp);
  request.recursive = get_bool_option(call.at(2), "recursive", false);
  // `force` is true unless the options say otherwise, the opposite of its default in rm_call.
  request.force = get_bool_option(call.at(2), "force", true);
  return request;
}

// Serves link and rename, and treats every kind other than Link as a rename. The two differ in the
// error thrown for missing arguments: a TypeError for link, a plain error for rename.
FsRequest two_path_call(const FsCall& call, int32_t kind) {
  if (kind == Link) {
    call.require(2, "link", "existingPath and newPath", true);
  } else {
    call.require(2, "rename", "oldPath and newPath", false);
  }
  FsRequest request = new_fs_request(call.context, kind);
  request.path = path_text(call.context, call[0], kind == Link ? "existingPath" : "oldPath");
  request.dest = path_text(call.context, call[1], "newPath");
  return request;
}

// Serves unlink, mkdtemp, readlink and realpath, the last being the name for any kind not tested.
// Realpath alone reports a missing argument with a plain error instead of a TypeError.
FsRequest one_path_call(const FsCall& call, int32_t kind) {
  const char* name = kind == Unlink ? "unlink" : kind == Mkdtemp ? "mkdtemp" : kind == Readlink ? "readlink" : "realpath";
  call.require(1, name, kind == Mkdtemp ? "a prefix" : "a path", kind != Realpath);
  FsRequest request = path_request(call.context, kind, call[0]);
  // Unlink answers no name, so its second argument is not read.
  if (kind != Unlink) request.encoding = fs_names_encoding(call.context, call.at(1));
  return request;
}

FsRequest rm_call(const FsCall& call) {
  call.require(1, "rm", "a path", true);
  FsRequest request = path_request(call.context, Rm, call[0]);
  const OptionalValue options = call.at(1);
  request.recursive = get_bool_option(options, "recursive", false);
  request.force = get_bool_option(options, "force", false);
  return request;
}

FsRequest chmod_call(const FsCall& call) {
  call.require(2, "chmod", "path and mode", true);
  FsRequest request = path_request(call.context, Chmod, call[0]);
  // Replaces the 0666 that a new request starts with; the mode argument is required here.
  request.mode = static_cast<int32_t>(parse_fs_mode(call.context, call[1]));
  return request;
}

FsRequest symlink_call(const FsCall& call) {
  call.require(2, "symlink", "target and path", true);
  qjs::Context& context = call.context;
  FsRequest request = new_fs_request(context, Symlink);
  const std::string target_text = path_text(context, call[0], "target");
  request.dest = path_text(context, call[1], "path");
  // Parsed after both paths because it is given both of them. The path fields are easy to mix up:
  // `dest` is the link to create and `path` is what it points to.
  request.symlink_type = parse_symlink_type(context, call.at(2), target_text, request.dest);
  // For type 2 the target is first passed through junction_target together with the link's path;
  // for other types the text is stored just as the caller wrote it.
  request.path = request.symlink_type == 2 ? junction_target(target_text, request.dest) : target_text;
  return request;
}

FsRequest truncate_call(const FsCall& call) {
  call.require(1, "truncate", "a path", true);
  qjs::Context& context = call.context;
  const auto fd = descriptor_argument(context, call[0], "ftruncate");
  // The kind follows the first argument: Ftruncate works on the open descriptor, Truncate on a
  // path.
  FsRequest request = fd ? descriptor_request(context, *fd, Ftruncate, "ftruncate") : new_fs_request(context, Truncate);
  if (!fd) request.path = path_text(context, call[0], "path");
  // If no length is given it stays 0, which empties the file.
  if (given(call.args, 1)) request.length = to_non_negative_integer(context, call[1], "length");
  return request;
}

FsRequest utimes_call(const FsCall& call) {
  call.require(3, "utimes", "path, atime and mtime", true);
  FsRequest request = path_request(call.context, Utimes, call[0]);
  // The synchronous form has always refused a bad mtime first.
  if (call.sync) request.mtime = to_fs_time(call.context, call[2], "mtime");
  // The order of the conversions decides which error is seen. When both times are bad, the
  // synchronous form reports mtime and the other forms report atime.
  request.atime = to_fs_time(call.context, call[1], "atime");
  if (!call.sync) request.mtime = to_fs_time(call.context, call[2], "mtime");
  return request;
}

FsRequest open_call(const FsCall& call) {
  call.require(1, "open", "a path", true);
  FsRequest request = path_request(call.context, Open, call[0]);
  const OptionalValue flags = call.at(1);
  // A null counts as missing here and gives "r", just as undefined does.
  request.flags = flags && !flags->isNullish() ? value_to_string(*flags) : std::string("r");
  const OptionalValue mode = call.at(2);
  // Without a mode the request keeps 0666 from FsRequest.
  if (mode && !mode->isNullish()) request.mode = static_cast<int32_t>(parse_fs_mode(call.context, *mode));
  return request;
}

FsRequest mkdir_call(const FsCall& call) {
  call.require(1, "mkdir", "a path", false);
  FsRequest request = new_fs_request(call.context, Mkdir);
  request.path = path_text(call.context, call[0], "path");
  const MkdirOptions parsed = parse_mkdir_options(call.context, call.at(1));
  request.recursive = parsed.recursive;
  // Overwrites the record's 0666 in every case, so the default mode of a directory comes from
  // parse_mkdir_options.
  request.mode = static_cast<int32_t>(parsed.mode);
  return request;
}

FsRequest readdir_call(const FsCall& call) {
  call.require(1, "readdir", "a path", false);
  FsRequest request = path_request(call.context, ReadDir, call[0]);
  // The second argument serves twice: it can give the encoding of the names, and as an object it
  // can also carry withFileTypes.
  request.encoding = fs_names_encoding(call.context, call.at(1));
  request.with_file_types = get_bool_option(call.at(1), "withFileTypes", false);
  return request;
}

FsRequest stat_call(const FsCall& call, int32_t kind) {
  call.require(1, kind == Stat ? "stat" : "lstat", "a path", call.sync);
  FsRequest request = path_request(call.context, kind, call[0]);
  request.bigint = call.sync && get_bool_option(call.at(1), "bigint", false);
  return request;
}

FsRequest access_call(const FsCall& call) {
  call.require(1, "access", "a path", false);
  FsRequest request = path_request(call.context, Access, call[0]);
  const OptionalValue mode = call.at(1);
  if (mode && !mode->isNullish()) {
    // The mask clears the top bit, so the cast to int32_t cannot produce a negative mode. Without
    // a mode, or with null, the field stays 0, which is F_OK.
    request.access_mode = static_cast<int32_t>(to_non_negative_integer(call.context, *mode, "mode") & 0x7fffffff);
  }
  return request;
}

// Builds the request along with the place its bytes belong: `buffer` is the script's target and
// `at` the offset in it. request.into is left null here, so unless the caller sets it the read
// uses a buffer of its own.
ReadCall read_call(qjs::Context& context, int32_t fd, const Args& rest, DescriptorLookup lookup) {
  JSContext* ctx = context.ctx;
  ReadCall out;
  Placement at;
  // Null, undefined or no argument counts as options that name nothing, which leads to the default
  // buffer and the whole of it as the window.
  const bool options_first = rest.empty() || rest[0].isNullish() || is_options_object(ctx, rest[0]);
  if (options_first) {
    // (options): the buffer is one of them.
    if (!rest.empty() && !rest[0].isNullish()) {
      if (OptionalValue buffer = option(rest[0], "buffer")) out.buffer = *buffer;
      at = placement_of(rest[0]);
    }
    // A value without a context is one that was never assigned, meaning no buffer was named. The
    // new one has 16384 bytes, so an `offset` option of 384 with no length asks for 16000 bytes.
    if (!out.buffer.context()) {
      out.buffer = qjs::Value::checked(ctx, new_buffer_object(ctx, std::vector<uint8_t>(kDefaultReadBuffer)));
    }
  } else {
    out.buffer = rest[0];
    at = placement_after_buffer(ctx, rest);
  }
  auto view = acquire_byte_view(ctx, out.buffer.get());
  if (!view) throw_fs_type_error(context, "buffer must be a Buffer or Uint8Array");
  const Window w = window_of(context, view->size, at.offset, at.length);
  out.request = new_fs_request(context, Read);
  out.request.fd = fd;
  // Looked up after the buffer and window have been checked, so mistakes in those are reported
  // first.
  out.request.fd_state = look_up(context, fd, lookup, "read");
  out.request.length = w.length;
  // When no position results, has_position stays false and the read starts at the descriptor's own
  // position and moves it.
  out.request.set_position(parse_fs_position(context, at.position));
  out.at = w.offset;
  return out;
}

// `rest` must hold at least the data, as its first element is read unchecked. Strings take
// (position, encoding) after the data and the other kinds take offset, length and position, so the
// two are handled apart. `borrow` works as in write_file_call.
FsRequest write_call(qjs::Context& context, int32_t fd, const Args& rest, DescriptorLookup lookup,
                     const char* data_error, std::optional<ByteView>* borrow) {
  JSContext* ctx = context.ctx;
  const qjs::Value& data = rest[0];
  FsRequest request = new_fs_request(context, Write);
  request.fd = fd;
  if (data.isString()) {
    // A string in the position's place stands for no position, as loggers call
    // write(fd, text, 'utf8'): the text is written at the descriptor's position in the
    // encoding of the place after it.
    const OptionalValue position = argument(rest, 1);
    if (!position || !position->isString()) request.set_position(parse_fs_position(context, position));
    const OptionalValue encoding = argument(rest, 2);
    // An encoding that is missing or not a string means utf8. In write(fd, text, 5, 'latin1') the
    // text goes to position 5 as latin1; in write(fd, text, 'utf8') the place after 'utf8' is
    // empty, so utf8 applies by default.
    request.data = fs_data_to_bytes(context, data, encoding && encoding->isString() ? value_to_string(*encoding) : "utf8");
    request.fd_state = look_up(context, fd, lookup, "write");
    return request;
  }
  // A typed array is read in place, so only the bytes written are ever copied; other
  // kinds of data are copied whole first.
  const std::optional<ByteView> first_view = acquire_byte_view(ctx, data.get());
  std::vector<uint8_t> bytes;
  if (!first_view && !append_js_bytes(ctx, data.get(), &bytes)) {
    // A conversion that failed with a script exception passes that exception on, so it is not
    // hidden behind the general type error. Without a pending exception the data is simply of the
    // wrong kind.
    if (JS_HasException(ctx)) throw qjs::exception(ctx);
    throw_fs_type_error(context, data_error, "ERR_INVALID_ARG_TYPE");
  }
  const bool typed_array = first_view.has_value();
  // This size sets the default length and the first bounds check. For a typed array it is
  // provisional, because converting the offset, length and position can still change the buffer.
  const uint64_t size_before = typed_array ? first_view->size : bytes.size();
  const Placement at = placement_after_buffer(ctx, rest);
  const Window w = window_of(context, size_before, at.offset, at.length);
  request.set_position(parse_fs_position(context, at.position));
  request.fd_state = look_up(context, fd, lookup, "write");
  if (!typed_array) {
    // Only the window is kept: offset 2 and length 3 store bytes 2, 3 and 4 of the converted data.
    request.data.assign(bytes.begin() + static_cast<ptrdiff_t>(w.offset),
                        bytes.begin() + static_cast<ptrdiff_t>(w.offset + w.length));
    return request;
  }
  // Taken again after the conversions, which may have run script that shrank the buffer.
  std::optional<ByteView> view = acquire_byte_view(ctx, data.get());
  if (!view) throw_fs_type_error(context, data_error);
  // The window is not cut down to fit. If 10 bytes were to be written and a conversion shrank the
  // buffer to 4, the call throws instead of writing a part.
  check_window(context, view->size, w);
  const std::span<const uint8_t> slice(view->data + w.offset, w.length);
  if (borrow) {
    *borrow = std::move(view);
    // The span covers the chosen window alone, while `borrow` holds the view of the whole array.
    request.borrowed = slice;
  } else {
    request.data.assign(slice.begin(), slice.end());
  }
  return request;
}

// Here the descriptor is looked up before the encoding is read, the reverse of the order in
// read_file_call.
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
  // Converted before the descriptor is looked up below, so the lookup sees the table as it stands
  // after any script the conversion ran.
  std::vector<uint8_t> bytes = fs_data_to_bytes(context, data, encoding);
  // At the file's position (at its end when opened for appending), or at its end for an
  // append.
  FsRequest request = descriptor_request(context, fd, append ? WriteAtEnd : Write, "write");
  request.data = std::move(bytes);
  return request;
}

// The state must be taken before the number is removed, since the lookup would no longer find it
// afterwards. From then on the number is gone from the table, although the file itself is closed
// only when the request runs; the request's shared pointer keeps the state alive until that
// happens.
FsRequest close_request(qjs::Context& context, int32_t fd) {
  FsRequest request = descriptor_request(context, fd, Close, "close");
  remove_descriptor(context.ctx, fd);
  return request;
}

}  // namespace NodeCompat::Qjs::fs_internal
