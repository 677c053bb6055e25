/*
 * Carries out file system requests that arrive as plain records and turns each into a completion
 * record, without touching the script engine. execute_fs_request copies the identifying fields,
 * then picks a runner by kind: whole-file reads, path calls that yield a value, path calls that
 * yield success alone, and calls on an open descriptor. A runner fills either the result fields or
 * `error`, and a non-empty error message is what marks a failure. Requests on one descriptor share
 * its NativeFdState, whose mutex guards the file position during reads and writes. fs_pool hands
 * these functions to the process-wide pool, which wakes the owning context.
 */
#include "nodecompat/fs/fs_requests.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "nodecompat/core/wake_registry.h"
#include "nodecompat/data/buffer_encoding.h"
#include "nodecompat/fs/fs_arguments.h"
#include "platform/os/os_info.h"

namespace NodeCompat::Qjs::fs_internal {

namespace {

std::error_code errno_error(int err) { return std::error_code(err, std::generic_category()); }

// An error code of zero is replaced by EIO, so an operation that failed without naming a cause
// still gets a real error number. The syscall name comes from out.kind, which must therefore be
// set before a runner starts.
void fail(FsCompletion& out, const std::error_code& error, const std::optional<std::string>& path = std::nullopt,
          const std::string& dest = {}) {
  fill_fs_completion_error(out.error, error ? error : errno_error(EIO), fs_request_syscall(out.kind), path, dest);
}

// Kinds whose errors name the second path as well.
bool has_dest(int32_t kind) {
  return kind == CopyFile || kind == Cp || kind == Rename || kind == Link || kind == Symlink;
}

// Runs the path operations that report through an error code alone.
void run_path_request(FsRequest& request, FsCompletion& out) {
  // `ok` starts true, so a kind that this switch does not list would complete as a success without
  // doing anything. Any kind that execute_fs_request sends here needs its own case.
  std::error_code error;
  bool ok = true;
  switch (request.kind) {
    case AppendFile:
      // Empty flags mean the request's maker set none, and the default is chosen here. payload()
      // gives the borrowed bytes when there are any and the request's own data otherwise.
      ok = append_file_bytes(request.path, request.payload(), error, request.flags.empty() ? "a" : request.flags,
                             static_cast<uint32_t>(request.mode));
      break;
    case WriteFile:
      ok = write_file_bytes(request.path, request.payload(), error, request.flags.empty() ? "w" : request.flags,
                            static_cast<uint32_t>(request.mode));
      break;
    case CopyFile:
      ok = native_copy_file(request.path, request.dest, request.exclusive, error, request.clone_only);
      break;
    case Cp: {
      CopyConflict conflict = CopyConflict::none;
      ok = native_copy_tree(request.path, request.dest, request.recursive, request.force, error, conflict);
      // A conflict has its own error fields naming both paths. Returning here skips the common
      // failure step at the end, which would overwrite them.
      if (conflict != CopyConflict::none) {
        out.error = copy_conflict_fields(conflict == CopyConflict::same, request.path, request.dest);
        return;
      }
      break;
    }
    case Rename:
      ok = native_rename(request.path, request.dest, error);
      break;
    case Unlink:
      ok = native_unlink(request.path, error);
      break;
    case Rm:
      ok = native_rm(request.path, request.recursive, request.force, error);
      // A directory refused by rm gets its own error fields instead of the plain EISDIR ones;
      // other failures go on to the common step below.
      if (!ok && error.value() == EISDIR) {
        out.error = directory_refusal_fields("rm", request.path);
        return;
      }
      break;
    case Chmod:
      ok = native_chmod(request.path, static_cast<uint32_t>(request.mode), error);
      break;
    case Link:
      ok = native_link(request.path, request.dest, error);
      break;
    case Symlink:
      ok = native_symlink(request.path, request.dest, request.symlink_type, error);
      break;
    case Truncate:
      ok = native_truncate(request.path, request.length, error);
      break;
    case Utimes:
      ok = native_utimes(request.path, request.atime, request.mtime, error);
      break;
    case Access:
      // With flags of 0 the check uses the real user and group ids, not the effective ones. An
      // access_mode of 0 is F_OK and tests existence alone.
      if (::faccessat(AT_FDCWD, absolute_path(request.path).c_str(), request.access_mode, 0) != 0) {
        ok = false;
        error = errno_error(errno);
      }
      break;
    default:
      break;
  }
  if (!ok) fail(out, error, request.path, has_dest(request.kind) ? request.dest : std::string());
}

// Text other than UTF-16 is decoded right here on the running thread into `text`. Without an
// encoding, or with a UTF-16 one, the raw bytes go to `file_bytes`; `as_text` and `utf16_units`
// then tell the owning thread whether to make a string of them.
void run_read_file(FsRequest& request, FsCompletion& out) {
  out.as_text = !request.encoding.empty();
  out.utf16_units = out.as_text && is_utf16_encoding(request.encoding);
  std::error_code error;
  uint64_t too_large = 0;
  bool read = false;
  if (out.as_text && !out.utf16_units) {
    out.text = read_file_text(request.path, request.encoding, error, &too_large);
    read = out.text.has_value();
  } else if (auto bytes = read_file_malloc(request.path, error, &too_large)) {
    out.file_bytes.emplace(std::move(*bytes));
    read = true;
  }
  if (read) return;
  // `too_large` is tested before the error code because a file refused for its size is reported
  // with that size, not with a system error.
  if (too_large > 0) {
    out.error = file_too_large_fields(too_large);
  } else {
    fail(out, error, request.path);
  }
}

// Each case stores its result on success and calls fail otherwise, so a result field left unset
// normally goes with an error. A Mkdir that succeeds can leave `text` unset too.
void run_path_query(FsRequest& request, FsCompletion& out) {
  std::error_code error;
  out.names_encoding = request.encoding;
  switch (request.kind) {
    case Stat:
    case Lstat:
      out.stats = stat_path(request.path, request.kind == Stat, error);
      if (!out.stats) fail(out, error, request.path);
      break;
    case ReadDir:
      out.dir_path = request.path;
      if (request.with_file_types) {
        auto entries = list_directory_entries(request.path, error);
        // The error code decides, not the list: an empty directory succeeds with an empty list,
        // which has to be stored to differ from no result.
        if (!error) out.entries = std::move(entries);
      } else {
        auto names = list_directory_names(request.path, error);
        if (!error) out.names = std::move(names);
      }
      if (error) fail(out, error, request.path);
      break;
    case Realpath:
      if (auto resolved = native_realpath(request.path, error)) {
        out.text = resolved->string();
      } else {
        fail(out, error, request.path);
      }
      break;
    case Readlink:
      if (auto target = native_readlink(request.path, error)) {
        out.text = target->string();
      } else {
        fail(out, error, request.path);
      }
      break;
    case Mkdir: {
      std::filesystem::path first;
      if (!native_mkdir(request.path, request.recursive, static_cast<uint32_t>(request.mode), error, &first)) {
        fail(out, error, request.path);
      } else if (request.recursive && !first.empty()) {
        // `first` is reported for a recursive call that filled it in. If it comes back empty, the
        // request still succeeds and `text` stays unset.
        out.text = first.string();
      }
      break;
    }
    case Mkdtemp:
      out.text = native_mkdtemp(request.path, error);
      if (!out.text) fail(out, error, request.path);
      break;
    case Open:
      out.file = open_native_file(request.path, request.flags, static_cast<uint32_t>(request.mode), error);
      if (out.file) {
        // No descriptor number is given out here and out.fd stays -1. The completion carries the
        // open file itself, with the path and flags it was opened with.
        out.file_path = request.path;
        out.file_flags = request.flags;
      } else {
        fail(out, error, request.path);
      }
      break;
    default:
      break;
  }
}

// The whole rest of the file from the descriptor's position, read until the end (the
// size the system reports is only a first guess: /proc files report 0).
// Over kMaxWholeFileSize, by the file's size or by what it gave, the size goes to
// `too_large` and nothing is kept.
bool read_to_end(NativeFdState& state, std::vector<uint8_t>& bytes, std::error_code& error, uint64_t& too_large) {
  // The caller must hold state.mutex, since the position is read and advanced on every round of
  // the loop below.
  auto size = state.handle->size(error);
  if (!size) return false;
  if (*size > kMaxWholeFileSize) {
    too_large = *size;
    return false;
  }
  const uint64_t start = static_cast<uint64_t>(state.position);
  // The first chunk is the expected rest of the file, but at least 65536 bytes. A size of 100000
  // read from position 40000 leaves 60000, which is raised to 65536; a position past the end
  // counts as 0 instead of wrapping around.
  uint64_t chunk = *size > start ? *size - start : 0;
  if (chunk < 65536) chunk = 65536;
  for (;;) {
    const size_t filled = bytes.size();
    if (filled > kMaxWholeFileSize) {
      too_large = filled;
      bytes.clear();
      return false;
    }
    // Room is left for one byte over the limit, so a file that grew too large shows up at the
    // check above. With exactly kMaxWholeFileSize bytes filled the chunk is 1: a read of 0 bytes
    // then ends normally. The chunk cannot become 0, which would look like the end of the file.
    chunk = std::min<uint64_t>(chunk, kMaxWholeFileSize + 1 - filled);
    bytes.resize(filled + chunk);
    auto count = state.handle->read_at(state.position, bytes.data() + filled, chunk, error);
    if (!count) {
      bytes.resize(filled);
      return false;
    }
    // Cuts off the part of the chunk that a short read left unfilled, so the next round continues
    // right after the last real byte.
    bytes.resize(filled + *count);
    state.position += static_cast<int64_t>(*count);
    if (*count == 0) return true;
  }
}

// Works on the descriptor state that was stored in the request when it was made, so the descriptor
// table is not consulted here. A request without a state or an open file object fails with EBADF.
void run_descriptor_request(FsRequest& request, FsCompletion& out) {
  out.fd = request.fd;
  if (!request.fd_state || !request.fd_state->handle) return fail(out, errno_error(EBADF));
  NativeFdState& state = *request.fd_state;
  NativeFileHandle& file = *state.handle;
  const std::string file_path = file.path().string();
  std::error_code error;
  switch (request.kind) {
    case Read: {
      std::vector<uint8_t> bytes(request.into ? 0 : request.length);
      uint8_t* target = request.into ? request.into : bytes.data();
      // The lock covers both the read and the advance of the position. Two reads of 100 bytes
      // without a position, starting at 0, therefore get bytes 0-99 and 100-199 and not the same
      // range twice.
      std::lock_guard lock(state.mutex);
      const int64_t at = request.has_position ? request.position : state.position;
      // A length of 0 answers 0 bytes without calling the file.
      auto count = request.length == 0 ? std::optional<uint64_t>(0) : file.read_at(at, target, request.length, error);
      if (!count) return fail(out, error, file_path);
      out.byte_count = static_cast<int64_t>(*count);
      if (!request.into) {
        bytes.resize(*count);
        out.bytes = std::move(bytes);
      }
      // A read at an explicit position leaves the descriptor's own position where it was.
      if (!request.has_position) state.position += static_cast<int64_t>(*count);
      return;
    }
    case ReadToEnd: {
      out.as_text = !request.encoding.empty();
      out.utf16_units = out.as_text && is_utf16_encoding(request.encoding);
      std::vector<uint8_t> bytes;
      std::lock_guard lock(state.mutex);
      uint64_t too_large = 0;
      if (!read_to_end(state, bytes, error, too_large)) {
        if (too_large > 0) {
          out.error = file_too_large_fields(too_large);
          return;
        }
        return fail(out, error, file_path);
      }
      if (!out.as_text || out.utf16_units) {
        out.bytes = std::move(bytes);
        return;
      }
      out.text = decode_bytes_named(bytes, request.encoding);
      // The bytes were read but do not decode in the requested encoding. The position has already
      // moved to the end by then.
      if (!out.text) fail(out, std::make_error_code(std::errc::illegal_byte_sequence), file_path);
      return;
    }
    case Write:
    case WriteAtEnd: {
      std::lock_guard lock(state.mutex);
      std::optional<uint64_t> count;
      const std::span<const uint8_t> bytes = request.payload();
      if (request.kind == WriteAtEnd || state.append) {
        // On an append descriptor a write without a position moves the position to the end,
        // where the next read without one starts.
        count = file.append(bytes.data(), bytes.size(), error,
                            state.append && !request.has_position ? &state.position : nullptr);
      } else {
        count = file.write_at(request.has_position ? request.position : state.position, bytes.data(), bytes.size(),
                              error);
        // Advances by the count actually written, which keeps the position right after a short
        // write.
        if (count && !request.has_position) state.position += static_cast<int64_t>(*count);
      }
      if (!count) return fail(out, error, file_path);
      out.byte_count = static_cast<int64_t>(*count);
      return;
    }
    case Close:
      // EBADF is supplied here for a refusal without an error code; otherwise fail would put EIO
      // in its place. The descriptor operations below do the same.
      if (!file.close(error)) fail(out, error ? error : errno_error(EBADF));
      return;
    case Fstat:
      if (file.is_closed()) return fail(out, errno_error(EBADF));
      out.stats = file.stat(error);
      if (!out.stats) fail(out, error, file_path);
      return;
    case Ftruncate:
      if (!file.truncate(static_cast<int64_t>(request.length), error)) fail(out, error ? error : errno_error(EBADF));
      return;
    case Fsync:
    case Fdatasync:
      if (!file.sync(request.kind == Fdatasync, error)) fail(out, error ? error : errno_error(EBADF));
      return;
    case Fchmod:
      if (!file.chmod(static_cast<uint32_t>(request.mode), error)) fail(out, error ? error : errno_error(EBADF));
      return;
    case Futimes:
      if (!file.utimes(request.atime, request.mtime, error)) fail(out, error ? error : errno_error(EBADF));
      return;
    default:
      return;
  }
}

}  // namespace

// The table is indexed by FsRequestKind, so its order must match the enum: 10 (Cp) gives "cp" and
// 23 (ReadToEnd) gives "read". A new kind needs its name at the same index, and the upper bound
// below must move if it comes after Futimes.
const char* fs_request_syscall(int32_t kind) {
  static const char* const names[] = {"open",     "stat",     "open",     "open",    "scandir",   "lstat",
                                      "access",   "mkdir",    "realpath", "copyfile", "cp",       "rename",
                                      "unlink",   "rm",       "mkdtemp",  "chmod",   "link",      "symlink",
                                      "readlink", "truncate", "utime",    "open",    "read",      "read",
                                      "write",    "write",    "close",    "fstat",   "ftruncate", "fsync",
                                      "fdatasync", "fchmod",  "futime"};
  if (kind < 0 || kind > Futimes) return "";
  return names[kind];
}

FsCompletion execute_fs_request(FsRequest request) {
  FsCompletion out;
  out.id = request.id;
  out.owner = request.owner;
  out.kind = request.kind;
  out.bigint = request.bigint;
  switch (request.kind) {
    case ReadFile:
      run_read_file(request, out);
      break;
    case Stat:
    case Lstat:
    case ReadDir:
    case Realpath:
    case Readlink:
    case Mkdir:
    case Mkdtemp:
    case Open:
      run_path_query(request, out);
      break;
    case WriteFile:
    case AppendFile:
    case Access:
    case CopyFile:
    case Cp:
    case Rename:
    case Unlink:
    case Rm:
    case Chmod:
    case Link:
    case Symlink:
    case Truncate:
    case Utimes:
      run_path_request(request, out);
      break;
    default:
      // Relies on the descriptor kinds standing together in the enum, from Read (22) to Futimes
      // (32). A number outside every group comes back as a completion with neither result nor
      // error.
      if (request.kind >= Read && request.kind <= Futimes) run_descriptor_request(request, out);
      break;
  }
  return out;
}

// Fills the error by hand, and its non-empty message makes failed() true. For a Read that threw
// "std::bad_alloc" the message is "EIO: std::bad_alloc, read".
FsCompletion failed_fs_completion(const FsRequest& request, const std::string& what) {
  FsCompletion out;
  out.id = request.id;
  out.owner = request.owner;
  out.kind = request.kind;
  out.fd = request.fd;
  out.error.code = "EIO";
  out.error.syscall = fs_request_syscall(request.kind);
  out.error.message = "EIO: " + what + ", " + out.error.syscall;
  return out;
}

// Other kinds answer false, including Open and the reads through a descriptor, and so does a newly
// added kind until it is listed here.
bool fs_request_kind_filter(const FsRequest& request) {
  switch (request.kind) {
    case ReadFile:
    case Stat:
    case ReadDir:
    case Lstat:
    case Access:
    case Realpath:
    case Readlink:
      return true;
    default:
      return false;
  }
}

// The comparison comes before the subtraction so that 0 does not wrap around: 0, 1 and 2 give one
// thread, 8 gives seven.
size_t fs_pool_thread_count(uint32_t parallelism) { return parallelism < 2 ? 1 : parallelism - 1; }

// The static local is built on the first call, and the language makes that initialization happen
// once even when several threads arrive together. The thread count is passed as a function, so the
// pool decides when to ask for it.
FsPool& fs_pool() {
  static FsPool pool([] { return fs_pool_thread_count(available_parallelism()); }, &execute_fs_request,
                     &fs_request_kind_filter, [](JSContext* owner) { wake_context(owner); }, &failed_fs_completion);
  return pool;
}

}  // namespace NodeCompat::Qjs::fs_internal
