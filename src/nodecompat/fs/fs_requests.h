#pragma once

// The asynchronous fs calls as plain records: a request holds everything its work needs,
// so a pool thread runs it without the script engine, and its completion holds the
// outcome until the owning context's thread turns it into script values.

#include <quickjs.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nodecompat/fs/async_fs_pool.h"
#include "nodecompat/fs/fd_table.h"
#include "nodecompat/fs/fs_errors.h"
#include "nodecompat/fs/native_file_ops.h"
#include "nodecompat/fs/native_path_ops.h"

namespace NodeCompat::Qjs::fs_internal {

enum FsRequestKind : int32_t {
  ReadFile = 0,
  Stat = 1,
  WriteFile = 2,
  AppendFile = 3,
  ReadDir = 4,
  Lstat = 5,
  Access = 6,
  Mkdir = 7,
  Realpath = 8,
  CopyFile = 9,
  Cp = 10,
  Rename = 11,
  Unlink = 12,
  Rm = 13,
  Mkdtemp = 14,
  Chmod = 15,
  Link = 16,
  Symlink = 17,
  Readlink = 18,
  Truncate = 19,
  Utimes = 20,
  Open = 21,
  Read = 22,
  ReadToEnd = 23,
  Write = 24,
  WriteAtEnd = 25,
  Close = 26,
  Fstat = 27,
  Ftruncate = 28,
  Fsync = 29,
  Fdatasync = 30,
  Fchmod = 31,
  Futimes = 32,
};

struct FsRequest {
  uint32_t id = 0;
  JSContext* owner = nullptr;
  int32_t kind = 0;
  std::string path;  // the target of Symlink, the prefix of Mkdtemp
  std::string dest;  // the second path; the link to create for Symlink
  // Non-empty: ReadFile and ReadToEnd give text; the encoding of the names that ReadDir,
  // Realpath, Readlink and Mkdtemp answer ("buffer": their bytes).
  std::string encoding;
  std::string flags;  // open flags of Open, WriteFile and AppendFile (empty: "w" and "a")
  std::vector<uint8_t> data;
  // The data in the caller's own memory in place of `data`, and the caller's memory a Read
  // fills in place of a buffer of its own: only for a request run at once on the calling
  // thread, while no script runs that could free or move that memory.
  std::span<const uint8_t> borrowed;
  uint8_t* into = nullptr;
  bool recursive = false;
  bool force = false;
  bool exclusive = false;
  bool clone_only = false;  // CopyFile: a reflink or a failure
  int32_t symlink_type = 0;
  int32_t mode = 0666;
  uint64_t length = 0;
  double atime = 0;
  double mtime = 0;
  int64_t position = 0;
  bool has_position = false;
  int32_t fd = -1;
  std::shared_ptr<NativeFdState> fd_state;
  bool with_file_types = false;
  int32_t access_mode = 0;  // F_OK unless the call names R_OK, W_OK or X_OK bits
  bool bigint = false;  // Stat, Lstat and Fstat: Stats with BigInt fields

  // An explicit position; without one the descriptor's own is used and advanced.
  void set_position(std::optional<int64_t> at) {
    if (!at) return;
    position = *at;
    has_position = true;
  }
  std::span<const uint8_t> payload() const { return borrowed.empty() ? std::span<const uint8_t>(data) : borrowed; }
};

struct FsCompletion {
  uint32_t id = 0;
  JSContext* owner = nullptr;
  int32_t kind = 0;
  bool as_text = false;
  // Text in UTF-16LE, kept as its bytes (in `bytes` or `file_bytes`) until the script's
  // string is made of them.
  bool utf16_units = false;
  std::optional<std::vector<uint8_t>> bytes;
  // ReadFile's bytes, in memory a Buffer takes over without another copy.
  std::optional<MallocBytes> file_bytes;
  std::optional<std::string> text;
  std::optional<NativeStat> stats;
  std::optional<std::vector<std::string>> names;
  std::optional<std::vector<NativeDirEntry>> entries;
  std::shared_ptr<NativeFileHandle> file;
  std::string file_path;
  std::string file_flags;
  int64_t byte_count = 0;
  int32_t fd = -1;
  bool bigint = false;
  std::string dir_path;
  std::string names_encoding;  // ReadDir, Realpath, Readlink, Mkdtemp: as FsRequest::encoding
  FsErrorFields error;  // failed exactly when error.message is not empty

  bool failed() const { return !error.message.empty(); }
};

using FsPool = AsyncFsPool<FsRequest, FsCompletion, JSContext*>;

// Runs one request to its completion; every failure of the file system is reported in
// the completion, never thrown.
FsCompletion execute_fs_request(FsRequest request);
// The completion of a request whose execution threw: EIO with the exception's text.
FsCompletion failed_fs_completion(const FsRequest& request, const std::string& what);
// True for the requests that only read by path, which process exit may abandon.
bool fs_request_kind_filter(const FsRequest& request);
// The syscall name that a kind's errors carry.
const char* fs_request_syscall(int32_t kind);

// The process-wide pool, started by its first request and stopped at process exit.
FsPool& fs_pool();
// Threads for a machine that reports `parallelism` hardware threads: one fewer, at least one.
size_t fs_pool_thread_count(uint32_t parallelism);

}  // namespace NodeCompat::Qjs::fs_internal
