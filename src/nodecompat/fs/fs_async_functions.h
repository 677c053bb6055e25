#pragma once

// The callback forms of the asynchronous fs functions: each checks and converts its
// arguments on the calling thread (bad arguments throw from the call), builds one request
// and hands it to the pool with the callback that waits for it.

#include <cstdint>
#include <optional>
#include <string>

#include "nodecompat/fs/fs_signatures.h"

namespace NodeCompat::Qjs::fs_internal {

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
