// The synchronous fs functions that work on paths.

#include <filesystem>
#include <stdexcept>

#include "nodecompat/data/buffer_encoding.h"
#include "nodecompat/data/buffer_objects.h"
#include "nodecompat/data/byte_view.h"
#include "nodecompat/fs/fs_async_functions.h"
#include "nodecompat/fs/fs_errors.h"
#include "nodecompat/fs/fs_pending_calls.h"
#include "nodecompat/fs/fs_sync_functions.h"
#include "nodecompat/fs/native_file_ops.h"
#include "engine/value_to_string.h"

namespace NodeCompat::Qjs::fs_internal {

namespace {

// Checks the argument count with the function's own message.
void require_type(qjs::Context& context, const Args& args, size_t count, const char* message) {
  if (args.size() < count) throw_fs_type_error(context, message);
}
void require_plain(const Args& args, size_t count, const char* message) {
  if (args.size() < count) throw std::runtime_error(message);
}

// A request on a path argument that must be a string.
FsRequest string_path_request(qjs::Context& context, const Args& args, int32_t kind, const char* message) {
  if (args.empty() || !args[0].isString()) throw_fs_type_error(context, message);
  return one_path_request(context, kind, args[0]);
}

qjs::Value write_or_append(qjs::Context& context, const Args& args, bool append) {
  // A typed array is written from its own memory; no script runs from here on, so the
  // view stays valid.
  std::optional<ByteView> borrowed;
  run_fs_request_now(context, write_file_request(context, args[0], args[1], argument(args, 2), append, &borrowed));
  return null_value(context);
}

qjs::Value stat_common(qjs::Context& context, const Args& args, int32_t kind, const char* message) {
  require_type(context, args, 1, message);
  FsRequest request = new_fs_request(context, kind);
  request.path = path_text(context, args[0], "path");
  request.bigint = get_bool_option(argument(args, 1), "bigint", false);
  return run_fs_request_now(context, std::move(request));
}

}  // namespace

// The open flag and creation mode of writeFileSync and appendFileSync options.
WriteOptions write_options(qjs::Context& context, const OptionalValue& options, const char* default_flag) {
  WriteOptions out{default_flag};
  if (!options || !options->isObject()) return out;
  qjs::Value flag = (*options)["flag"];
  if (!flag.isNullish()) out.flag = value_to_string(flag);
  qjs::Value mode = (*options)["mode"];
  if (!mode.isNullish()) out.mode = parse_fs_mode(context, mode);
  return out;
}

// A link's target in the form symlinkSync creates it with: a junction names the absolute
// normal form of its target.
std::string junction_target(const std::string& target, const std::string& link) {
  if (std::filesystem::path(target).is_absolute()) return target;
  std::filesystem::path base = std::filesystem::path(link).parent_path();
  if (base.empty()) base = std::filesystem::current_path();
  return lexically_normal_path(std::filesystem::absolute(base) / target).string();
}

// A Buffer that takes over the memory, so a whole file is never copied a second time.
qjs::Value buffer_over(qjs::Context& context, MallocBytes bytes) {
  auto release = [](JSRuntime*, void*, void* ptr, size_t size) -> void* {
    if (size == 0) {
      std::free(ptr);
      return nullptr;
    }
    return std::realloc(ptr, size);
  };
  const size_t size = bytes.size;
  JSValue made = JS_NewArrayBuffer(context.ctx, bytes.data, size, 0, release, nullptr, false);
  if (JS_IsException(made)) throw qjs::exception(context.ctx);  // the memory stays ours and is freed
  bytes.data = nullptr;  // the ArrayBuffer owns it now
  qjs::Value array_buffer(context.ctx, made);
  return qjs::Value::checked(context.ctx, new_buffer_view(context.ctx, array_buffer.get(), 0, size));
}

bool exists_sync(qjs::Context& context, qjs::Value path) {
  std::string text = value_to_string(path);
  if (JS_HasException(context.ctx)) throw qjs::exception(context.ctx);
  const ByteSpan bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // A name no file can have does not exist, rather than being an error.
  if (text.empty() || text.find('\0') != std::string::npos || !is_valid_utf8(bytes)) return false;
  FsRequest request = new_fs_request(context, Access);
  request.path = std::move(text);
  return !execute_fs_request(std::move(request)).failed();
}

qjs::Value unlink_sync(qjs::Context& context, Args args) {
  return run_fs_request_now(context, string_path_request(context, args, Unlink, "unlinkSync path must be a string"));
}

qjs::Value read_file_sync(qjs::Context& context, Args args) {
  require_plain(args, 1, "readFileSync requires a path");
  return run_fs_request_now(context, read_file_request(context, args[0], fs_encoding_option(context, argument(args, 1))));
}

qjs::Value write_file_sync(qjs::Context& context, Args args) {
  require_plain(args, 2, "writeFileSync requires path and data");
  return write_or_append(context, args, false);
}

qjs::Value append_file_sync(qjs::Context& context, Args args) {
  require_type(context, args, 2, "appendFileSync requires path and data");
  return write_or_append(context, args, true);
}

qjs::Value copy_file_sync(qjs::Context& context, Args args) {
  require_type(context, args, 2, "copyFileSync requires src and dest");
  run_fs_request_now(context, copy_file_request(context, args[0], args[1], argument(args, 2)));
  return null_value(context);
}

qjs::Value cp_sync(qjs::Context& context, Args args) {
  require_type(context, args, 2, "cpSync requires src and dest");
  run_fs_request_now(context, cp_request(context, args[0], args[1], argument(args, 2)));
  return null_value(context);
}

qjs::Value chmod_sync(qjs::Context& context, Args args) {
  require_type(context, args, 2, "chmodSync requires path and mode");
  run_fs_request_now(context, chmod_request(context, args[0], args[1]));
  return null_value(context);
}

qjs::Value link_sync(qjs::Context& context, Args args) {
  require_type(context, args, 2, "linkSync requires existingPath and newPath");
  run_fs_request_now(context, two_path_request(context, Link, args[0], args[1]));
  return null_value(context);
}

qjs::Value symlink_sync(qjs::Context& context, Args args) {
  require_type(context, args, 2, "symlinkSync requires target and path");
  return run_fs_request_now(context, symlink_request(context, args[0], args[1], argument(args, 2)));
}

qjs::Value readlink_sync(qjs::Context& context, Args args) {
  require_type(context, args, 1, "readlinkSync requires a path");
  return run_fs_request_now(context, one_path_request(context, Readlink, args[0]));
}

qjs::Value truncate_sync(qjs::Context& context, Args args) {
  require_type(context, args, 1, "truncateSync requires a path");
  run_fs_request_now(context, truncate_request(context, args[0], given(args, 1) ? argument(args, 1) : std::nullopt));
  return null_value(context);
}

qjs::Value utimes_sync(qjs::Context& context, Args args) {
  require_type(context, args, 3, "utimesSync requires path, atime and mtime");
  FsRequest request = new_fs_request(context, Utimes);
  request.path = path_text(context, args[0], "path");
  // mtime before atime here, atime first in the other forms.
  request.mtime = to_fs_time(context, args[2], "mtime");
  request.atime = to_fs_time(context, args[1], "atime");
  run_fs_request_now(context, std::move(request));
  return null_value(context);
}

qjs::Value rename_sync(qjs::Context& context, Args args) {
  require_plain(args, 2, "renameSync requires oldPath and newPath");
  run_fs_request_now(context, two_path_request(context, Rename, args[0], args[1]));
  return null_value(context);
}

qjs::Value mkdir_sync(qjs::Context& context, Args args) {
  require_plain(args, 1, "mkdirSync requires a path");
  return run_fs_request_now(context, mkdir_request(context, args[0], argument(args, 1)));
}

qjs::Value mkdtemp_sync(qjs::Context& context, Args args) {
  FsRequest request = string_path_request(context, args, Mkdtemp, "mkdtempSync prefix must be a string");
  if (given(args, 1)) throw_fs_type_error(context, "mkdtempSync encoding options are not supported");
  return run_fs_request_now(context, std::move(request));
}

qjs::Value rm_sync(qjs::Context& context, Args args) {
  FsRequest request = string_path_request(context, args, Rm, "rmSync path must be a string");
  if (given(args, 1)) {
    // Stricter than the other forms: each flag must be a boolean when given.
    if (!args[1].isObject()) throw_fs_type_error(context, "rmSync options must be an object");
    qjs::Value r = args[1]["recursive"];
    qjs::Value f = args[1]["force"];
    if (!r.isUndefined() && !JS_IsBool(r.get())) throw_fs_type_error(context, "rmSync recursive must be a boolean");
    if (!f.isUndefined() && !JS_IsBool(f.get())) throw_fs_type_error(context, "rmSync force must be a boolean");
    request.recursive = !r.isUndefined() && r.toBool();
    request.force = !f.isUndefined() && f.toBool();
  }
  return run_fs_request_now(context, std::move(request));
}

qjs::Value readdir_sync(qjs::Context& context, Args args) {
  if (args.empty()) return qjs::Value::checked(context.ctx, JS_NewArray(context.ctx));
  return run_fs_request_now(context, readdir_request(context, args[0], argument(args, 1)));
}

qjs::Value stat_sync(qjs::Context& context, Args args) {
  return stat_common(context, args, Stat, "statSync requires a path");
}

qjs::Value lstat_sync(qjs::Context& context, Args args) {
  return stat_common(context, args, Lstat, "lstatSync requires a path");
}

qjs::Value realpath_sync(qjs::Context& context, qjs::Value path_value) {
  return run_fs_request_now(context, one_path_request(context, Realpath, path_value));
}

}  // namespace NodeCompat::Qjs::fs_internal
