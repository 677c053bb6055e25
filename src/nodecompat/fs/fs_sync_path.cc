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

FsCall sync_call(qjs::Context& context, Args args) { return FsCall{context, std::move(args), true}; }

// The synchronous forms that refuse a value that cannot name a file, before anything else.
void require_string_path(qjs::Context& context, const Args& args, const char* message) {
  if (args.empty() || !is_path_value(args[0])) throw_fs_type_error(context, message);
}

qjs::Value write_or_append(qjs::Context& context, Args args, bool append) {
  // A typed array is written from its own memory; no script runs from here on, so the
  // view stays valid.
  std::optional<ByteView> borrowed;
  run_fs_request_now(context, write_file_call(sync_call(context, std::move(args)), append, &borrowed));
  return null_value(context);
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
  std::string text;
  try {
    text = path_string(context, path);
  } catch (const qjs::exception&) {
    // A URL that names no file (another scheme, a host) names nothing that exists; a
    // throwing conversion of any other value still throws.
    if (!is_url_object(path)) throw;
    discard_pending_exception(context.ctx);
    return false;
  }
  const ByteSpan bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // A name no file can have does not exist, rather than being an error.
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  if (!is_byte_path(path) && !is_valid_utf8(bytes)) return false;
  FsRequest request = new_fs_request(context, Access);
  request.path = std::move(text);
  return !execute_fs_request(std::move(request)).failed();
}

qjs::Value unlink_sync(qjs::Context& context, Args args) {
  require_string_path(context, args, "unlinkSync path must be a string");
  return run_fs_request_now(context, one_path_call(sync_call(context, std::move(args)), Unlink));
}

qjs::Value read_file_sync(qjs::Context& context, Args args) {
  return run_fs_request_now(context, read_file_call(sync_call(context, std::move(args))));
}

qjs::Value write_file_sync(qjs::Context& context, Args args) { return write_or_append(context, std::move(args), false); }

qjs::Value append_file_sync(qjs::Context& context, Args args) { return write_or_append(context, std::move(args), true); }

qjs::Value copy_file_sync(qjs::Context& context, Args args) {
  run_fs_request_now(context, copy_file_call(sync_call(context, std::move(args))));
  return null_value(context);
}

qjs::Value cp_sync(qjs::Context& context, Args args) {
  run_fs_request_now(context, cp_call(sync_call(context, std::move(args))));
  return null_value(context);
}

qjs::Value chmod_sync(qjs::Context& context, Args args) {
  run_fs_request_now(context, chmod_call(sync_call(context, std::move(args))));
  return null_value(context);
}

qjs::Value link_sync(qjs::Context& context, Args args) {
  run_fs_request_now(context, two_path_call(sync_call(context, std::move(args)), Link));
  return null_value(context);
}

qjs::Value symlink_sync(qjs::Context& context, Args args) {
  return run_fs_request_now(context, symlink_call(sync_call(context, std::move(args))));
}

qjs::Value readlink_sync(qjs::Context& context, Args args) {
  return run_fs_request_now(context, one_path_call(sync_call(context, std::move(args)), Readlink));
}

qjs::Value truncate_sync(qjs::Context& context, Args args) {
  run_fs_request_now(context, truncate_call(sync_call(context, std::move(args))));
  return null_value(context);
}

qjs::Value utimes_sync(qjs::Context& context, Args args) {
  run_fs_request_now(context, utimes_call(sync_call(context, std::move(args))));
  return null_value(context);
}

qjs::Value rename_sync(qjs::Context& context, Args args) {
  run_fs_request_now(context, two_path_call(sync_call(context, std::move(args)), Rename));
  return null_value(context);
}

qjs::Value mkdir_sync(qjs::Context& context, Args args) {
  return run_fs_request_now(context, mkdir_call(sync_call(context, std::move(args))));
}

qjs::Value mkdtemp_sync(qjs::Context& context, Args args) {
  require_string_path(context, args, "mkdtempSync prefix must be a string");
  return run_fs_request_now(context, one_path_call(sync_call(context, std::move(args)), Mkdtemp));
}

qjs::Value rm_sync(qjs::Context& context, Args args) {
  require_string_path(context, args, "rmSync path must be a string");
  FsRequest request = rm_call(sync_call(context, args));
  if (given(args, 1)) {
    // Stricter than the other forms: each flag must be a boolean when given.
    if (!args[1].isObject()) throw_fs_type_error(context, "rmSync options must be an object");
    qjs::Value r = args[1]["recursive"];
    qjs::Value f = args[1]["force"];
    if (!r.isUndefined() && !JS_IsBool(r.get())) throw_fs_type_error(context, "rmSync recursive must be a boolean");
    if (!f.isUndefined() && !JS_IsBool(f.get())) throw_fs_type_error(context, "rmSync force must be a boolean");
  }
  return run_fs_request_now(context, std::move(request));
}

qjs::Value readdir_sync(qjs::Context& context, Args args) {
  if (args.empty()) return qjs::Value::checked(context.ctx, JS_NewArray(context.ctx));
  return run_fs_request_now(context, readdir_call(sync_call(context, std::move(args))));
}

qjs::Value stat_sync(qjs::Context& context, Args args) {
  return run_fs_request_now(context, stat_call(sync_call(context, std::move(args)), Stat));
}

qjs::Value lstat_sync(qjs::Context& context, Args args) {
  return run_fs_request_now(context, stat_call(sync_call(context, std::move(args)), Lstat));
}

qjs::Value realpath_sync(qjs::Context& context, Args args) {
  return run_fs_request_now(context, one_path_call(sync_call(context, std::move(args)), Realpath));
}

}  // namespace NodeCompat::Qjs::fs_internal
