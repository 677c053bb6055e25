#pragma once

// Stats and Dirent: plain script objects whose methods are own properties that answer
// from a copy of the native record, whatever a script later assigns to the object.

#include <string>

#include "engine/value.h"
#include "nodecompat/fs/native_file_ops.h"
#include "nodecompat/fs/native_path_ops.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// size, ino, dev, nlink, mode, uid, gid, mtimeMs, atimeMs, ctimeMs (numbers, or BigInts
// with `bigint`), then isDirectory, isFile, isSymbolicLink.
qjs::Value make_stats_object(qjs::Context& context, const NativeStat& stat, bool bigint);
// name (as name_value gives it in `encoding`), parentPath and path (both `directory` as
// the caller gave it), then the three kind methods.
qjs::Value make_dirent_object(qjs::Context& context, const NativeDirEntry& entry, const std::string& directory,
                              const std::string& encoding = {});

// A script string of file-name bytes from the system: bytes that are not UTF-8 show as
// U+FFFD, so no name is ever refused.
qjs::Value name_string(qjs::Context& context, const std::string& bytes);
// File-name bytes as a call asked for them: a Buffer of the bytes themselves for
// "buffer" (the one form in which a name that is not UTF-8 survives a round trip), the
// text of Buffer#toString for another Buffer encoding, name_string for none.
qjs::Value name_value(qjs::Context& context, const std::string& bytes, const std::string& encoding);

}  // namespace NodeCompat::Qjs
