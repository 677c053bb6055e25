#pragma once

// The synchronous fs functions: each takes its call's arguments as one list, reads them
// as the other forms do (fs_signatures.h), runs the request on the calling thread and
// returns its result (null for those with nothing to return) or throws the fs error.

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>

#include "engine/qjs.h"
#include "nodecompat/fs/fs_arguments.h"
#include "nodecompat/fs/native_file_ops.h"

namespace NodeCompat::Qjs::fs_internal {

using Args = qjs::rest<qjs::Value>;

// The argument at `index`, or nothing when the call has fewer.
inline OptionalValue argument(const Args& args, size_t index) {
  if (index < args.size()) return args[index];
  return std::nullopt;
}

// Present and not undefined.
inline bool given(const Args& args, size_t index) { return index < args.size() && !args[index].isUndefined(); }

inline qjs::Value null_value(qjs::Context& context) { return qjs::Value(context.ctx, JS_NULL); }

// The `flag` and `mode` of writeFile and appendFile options, `default_flag` when unset.
struct WriteOptions {
  std::string flag;
  uint32_t mode = 0666;
};
WriteOptions write_options(qjs::Context& context, const OptionalValue& options, const char* default_flag);

// A link's target in the form a link of `type` is created with: a junction names the
// absolute normal form of its target.
std::string junction_target(const std::string& target, const std::string& link);

// A Buffer over the memory, taking it over without a copy.
qjs::Value buffer_over(qjs::Context& context, MallocBytes bytes);

// Path operations.
bool exists_sync(qjs::Context& context, qjs::Value path);
qjs::Value unlink_sync(qjs::Context& context, Args args);
qjs::Value read_file_sync(qjs::Context& context, Args args);
qjs::Value write_file_sync(qjs::Context& context, Args args);
qjs::Value append_file_sync(qjs::Context& context, Args args);
qjs::Value copy_file_sync(qjs::Context& context, Args args);
qjs::Value cp_sync(qjs::Context& context, Args args);
qjs::Value chmod_sync(qjs::Context& context, Args args);
qjs::Value link_sync(qjs::Context& context, Args args);
qjs::Value symlink_sync(qjs::Context& context, Args args);
qjs::Value readlink_sync(qjs::Context& context, Args args);
qjs::Value truncate_sync(qjs::Context& context, Args args);
qjs::Value utimes_sync(qjs::Context& context, Args args);
qjs::Value rename_sync(qjs::Context& context, Args args);
qjs::Value mkdir_sync(qjs::Context& context, Args args);
qjs::Value mkdtemp_sync(qjs::Context& context, Args args);
qjs::Value rm_sync(qjs::Context& context, Args args);
qjs::Value readdir_sync(qjs::Context& context, Args args);
qjs::Value stat_sync(qjs::Context& context, Args args);
qjs::Value lstat_sync(qjs::Context& context, Args args);
qjs::Value realpath_sync(qjs::Context& context, Args args);

// Descriptor operations.
qjs::Value open_sync(qjs::Context& context, Args args);
double read_sync(qjs::Context& context, Args args);
double write_sync(qjs::Context& context, Args args);
qjs::Value fstat_sync(qjs::Context& context, Args args);
qjs::Value ftruncate_sync(qjs::Context& context, Args args);
qjs::Value fsync_sync(qjs::Context& context, Args args, bool data_only);
qjs::Value close_sync(qjs::Context& context, Args args);

}  // namespace NodeCompat::Qjs::fs_internal
