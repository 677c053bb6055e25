/*
 * Builds the script objects that stand for a file's stat record and a directory entry, and turns
 * raw file-name bytes into script values. Numeric fields pass through a helper that picks Number
 * or BigInt and then through one checked setter, so a failed creation or store surfaces as a C++
 * exception. Kind methods are closures over copied native data and need nothing from the caller's
 * record afterwards. A directory entry's name takes the same conversion path that is offered to
 * other callers.
 */
#include "nodecompat/fs/fs_stats.h"

#include "nodecompat/data/buffer_encoding.h"
#include "nodecompat/data/buffer_objects.h"
#include "engine/qjs.h"

namespace NodeCompat::Qjs {

namespace {

// Takes ownership of `value`: JS_SetPropertyStr frees it even when it fails, so neither this
// function nor a caller may free it again. Testing for an exception first lets callers pass the
// result of a JS_New call unchecked.
void set_value(qjs::Context& context, const qjs::Value& object, const char* name, JSValue value) {
  if (JS_IsException(value) || JS_SetPropertyStr(context.ctx, object.get(), name, value) < 0) {
    throw qjs::exception(context.ctx);
  }
}

// As a Number, a value above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. Only
// the BigInt form keeps every 64-bit value exact.
JSValue unsigned_value(JSContext* ctx, uint64_t v, bool bigint) {
  return bigint ? JS_NewBigUint64(ctx, v) : JS_NewFloat64(ctx, static_cast<double>(v));
}

JSValue signed_value(JSContext* ctx, int64_t v, bool bigint) {
  return bigint ? JS_NewBigInt64(ctx, v) : JS_NewFloat64(ctx, static_cast<double>(v));
}

void set_flag_method(qjs::Context& context, const qjs::Value& object, const char* name, bool flag) {
  object.set(name, context.newFunction([flag] { return flag; }, name, 0));
}

}  // namespace

qjs::Value make_stats_object(qjs::Context& context, const NativeStat& stat, bool bigint) {
  JSContext* ctx = context.ctx;
  qjs::Value object = context.newObject();
  set_value(context, object, "size", unsigned_value(ctx, stat.size, bigint));
  set_value(context, object, "ino", unsigned_value(ctx, stat.ino, bigint));
  set_value(context, object, "dev", unsigned_value(ctx, stat.dev, bigint));
  set_value(context, object, "nlink", unsigned_value(ctx, stat.nlink, bigint));
  set_value(context, object, "mode", unsigned_value(ctx, stat.mode, bigint));
  set_value(context, object, "uid", unsigned_value(ctx, stat.uid, bigint));
  set_value(context, object, "gid", unsigned_value(ctx, stat.gid, bigint));
  // Times go through the signed helper so that one before the epoch stays negative: -1 stays -1,
  // where an unsigned BigInt would show 18446744073709551615.
  set_value(context, object, "mtimeMs", signed_value(ctx, stat.mtimeMs, bigint));
  set_value(context, object, "atimeMs", signed_value(ctx, stat.atimeMs, bigint));
  set_value(context, object, "ctimeMs", signed_value(ctx, stat.ctimeMs, bigint));
  // Each method keeps its own copy of the record.
  object.set("isDirectory", context.newFunction([stat] { return stat.isDirectory; }, "isDirectory", 0));
  object.set("isFile", context.newFunction([stat] { return stat.isFile; }, "isFile", 0));
  object.set("isSymbolicLink", context.newFunction([stat] { return stat.isSymbolicLink; }, "isSymbolicLink", 0));
  return object;
}

qjs::Value make_dirent_object(qjs::Context& context, const NativeDirEntry& entry, const std::string& directory,
                              const std::string& encoding) {
  qjs::Value object = context.newObject();
  object.set("name", name_value(context, entry.name, encoding));
  object.set("parentPath", directory);
  object.set("path", directory);
  set_flag_method(context, object, "isDirectory", entry.isDirectory);
  set_flag_method(context, object, "isFile", entry.isFile);
  set_flag_method(context, object, "isSymbolicLink", entry.isSymbolicLink);
  return object;
}

qjs::Value name_string(qjs::Context& context, const std::string& bytes) {
  const ByteSpan span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (is_valid_utf8(span)) return context.newValue(bytes);
  return context.newValue(decode_utf8(span).value_or(std::string()));
}

qjs::Value name_value(qjs::Context& context, const std::string& bytes, const std::string& encoding) {
  // Tested before parsing, since an encoding that parse_encoding does not recognise falls back to
  // UTF-8 text below.
  if (encoding == "buffer") {
    return qjs::Value::checked(
        context.ctx, new_buffer_object(context.ctx, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  const BufferEncoding kind = parse_encoding(encoding).value_or(BufferEncoding::Utf8);
  // UTF-8 goes through name_string, so naming it explicitly gives the same result as the fallback,
  // malformed bytes included.
  if (kind == BufferEncoding::Utf8) return name_string(context, bytes);
  const ByteSpan span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return context.newValue(decode_bytes(span, kind).value_or(std::string()));
}

}  // namespace NodeCompat::Qjs
