/*
 * Makes the Buffer constructor and prototype of a QuickJS context, assembles the buffer module
 * around them and turns native bytes into Buffers, which are Uint8Arrays carrying that prototype.
 * ensure_global_buffer creates the class, records it per context in buffer_classes and installs it
 * on the global object; the factories and is_buffer consult that record first and fall back to the
 * global. The factories differ in memory ownership: a copy, an adopted block, an adopted string or
 * a view of an existing ArrayBuffer. The record holds engine references, so it has to be erased
 * while the context is still alive.
 */
#include "nodecompat/data/buffer_objects.h"

#include <cstring>
#include <string>
#include <unordered_map>

#include "nodecompat/data/buffer_natives.h"
#include "engine/context.h"
#include "engine/qjs_shared_bytes.h"
#include "engine/uint8_views.h"

namespace NodeCompat::Qjs {

namespace detail {

namespace {
// Takes over `error`, makes it the context's pending exception and then throws the C++ exception
// that carries control out to guarded or another catching layer. Both halves are needed: the
// engine holds the error value, the C++ exception unwinds the native frames.
[[noreturn]] void throw_error(JSContext* ctx, JSValue error, std::string_view message, const char* code = nullptr) {
  // Creating the error itself failed, for instance for lack of memory; that failure is already
  // pending and is reported instead.
  if (JS_IsException(error)) throw qjs::exception(ctx);
  // The message is set afterwards so that it is never cut short or stopped at a NUL.
  JS_DefinePropertyValueStr(ctx, error, "message", JS_NewStringLen(ctx, message.data(), message.size()),
                            JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
  if (code) JS_SetPropertyStr(ctx, error, "code", JS_NewString(ctx, code));
  // JS_Throw takes the reference over, so the error is not freed here.
  JS_Throw(ctx, error);
  throw qjs::exception(ctx);
}
}  // namespace

void throw_type_error(JSContext* ctx, std::string_view message) {
  // The engine's constructor takes a printf format. An empty text is passed and the real message
  // set later, so a "%" in a message stays as it is.
  throw_error(ctx, JS_NewTypeError(ctx, "%s", ""), message);
}

void throw_range_error(JSContext* ctx, std::string_view message) {
  throw_error(ctx, JS_NewRangeError(ctx, "%s", ""), message);
}

void throw_out_of_range(JSContext* ctx, std::string_view message) {
  throw_error(ctx, JS_NewRangeError(ctx, "%s", ""), message, "ERR_OUT_OF_RANGE");
}

void throw_invalid_arg_type(JSContext* ctx, std::string_view message) {
  throw_error(ctx, JS_NewTypeError(ctx, "%s", ""), message, "ERR_INVALID_ARG_TYPE");
}

namespace {

// The engine calls this directly, so each branch goes through guarded: a C++ exception must not
// unwind through the engine's C frames.
JSValue buffer_function(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  // A number first argument allocates; anything else goes to Buffer.from.
  if (argc >= 1 && is_number(argv[0])) return guarded<buffer_alloc>(ctx, this_val, argc, argv);
  return guarded<buffer_from>(ctx, this_val, argc, argv);
}

// Goes to the allocating native whatever the argument's type, unlike buffer_function.
JSValue slow_buffer_function(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  return guarded<buffer_alloc>(ctx, this_val, argc, argv);
}

// Buffer's functions are enumerable, as in Node.js: packages copy them by enumeration
// (`for (key in Buffer)`), so hidden ones would be missing from every such copy. The
// tables follow Node's property order.
constexpr int kEnumerableMethod = JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE | JS_PROP_ENUMERABLE;

#define METHOD(name, length, native) JS_CFUNC_DEF2(name, length, native, kEnumerableMethod)
// A table entry whose selector the engine passes as the native's last argument, which lets one
// native stand behind several script functions.
#define SELECTED(name, length, native, selector) \
  {name, kEnumerableMethod, JS_DEF_CFUNC, selector, {.func = {length, JS_CFUNC_generic_magic, {.generic_magic = native}}}}
// The selector picks the row in accessor_of: reads are 1 to 14, and each write is its read plus
// 14, as with readInt16BE at 8 and writeInt16BE at 22.
#define ACCESSOR(name, length, selector) SELECTED(name, length, guarded_magic<buffer_number_accessor>, selector)

const JSCFunctionListEntry kPrototypeFunctions[] = {
    ACCESSOR("readUInt32LE", 1, 4),
    ACCESSOR("readUInt16LE", 1, 2),
    ACCESSOR("readUInt8", 1, 1),
    ACCESSOR("readUInt32BE", 1, 5),
    ACCESSOR("readUInt16BE", 1, 3),
    ACCESSOR("readInt32LE", 1, 9),
    ACCESSOR("readInt16LE", 1, 7),
    ACCESSOR("readInt8", 1, 6),
    ACCESSOR("readInt32BE", 1, 10),
    ACCESSOR("readInt16BE", 1, 8),
    ACCESSOR("writeUInt32LE", 2, 18),
    ACCESSOR("writeUInt16LE", 2, 16),
    ACCESSOR("writeUInt8", 2, 15),
    ACCESSOR("writeUInt32BE", 2, 19),
    ACCESSOR("writeUInt16BE", 2, 17),
    ACCESSOR("writeInt32LE", 2, 23),
    ACCESSOR("writeInt16LE", 2, 21),
    ACCESSOR("writeInt8", 2, 20),
    ACCESSOR("writeInt32BE", 2, 24),
    ACCESSOR("writeInt16BE", 2, 22),
    ACCESSOR("readFloatLE", 1, 11),
    ACCESSOR("readFloatBE", 1, 12),
    ACCESSOR("readDoubleLE", 1, 13),
    ACCESSOR("readDoubleBE", 1, 14),
    ACCESSOR("writeFloatLE", 2, 25),
    ACCESSOR("writeFloatBE", 2, 26),
    ACCESSOR("writeDoubleLE", 2, 27),
    ACCESSOR("writeDoubleBE", 2, 28),
    METHOD("copy", 4, guarded<buffer_copy>),
    METHOD("toString", 3, guarded<buffer_to_string>),
    METHOD("equals", 1, guarded<buffer_equals>),
    METHOD("compare", 1, guarded<buffer_compare_method>),
    SELECTED("indexOf", 3, guarded_magic<buffer_search_method>, 0),
    SELECTED("lastIndexOf", 3, guarded_magic<buffer_search_method>, 1),
    SELECTED("includes", 3, guarded_magic<buffer_search_method>, 2),
    METHOD("fill", 4, guarded<buffer_fill>),
    METHOD("write", 4, guarded<buffer_write>),
    METHOD("toJSON", 0, guarded<buffer_to_json>),
    METHOD("subarray", 2, guarded<buffer_subarray>),
    METHOD("slice", 2, guarded<buffer_subarray>),
};
// create_buffer_constructor passes the same count as a literal. A new entry stops the build here
// as a reminder to change both numbers.
static_assert(sizeof(kPrototypeFunctions) / sizeof(kPrototypeFunctions[0]) == 40);

// poolSize comes first, as in Node.js; create_buffer_constructor sets it before these.
const JSCFunctionListEntry kStaticFunctions[] = {
    METHOD("from", 3, guarded<buffer_from>),
    METHOD("alloc", 3, guarded<buffer_alloc>),
    METHOD("allocUnsafe", 1, guarded<buffer_alloc>),
    METHOD("allocUnsafeSlow", 1, guarded<buffer_alloc>),
    METHOD("isBuffer", 1, guarded<buffer_is_buffer>),
    METHOD("compare", 2, guarded<buffer_static_compare>),
    METHOD("isEncoding", 1, guarded<buffer_is_encoding>),
    METHOD("concat", 2, guarded<buffer_concat>),
    METHOD("byteLength", 2, guarded<buffer_byte_length>),
};
#undef ACCESSOR
#undef SELECTED
#undef METHOD
// Tied to the literal 9 in create_buffer_constructor in the same way.
static_assert(sizeof(kStaticFunctions) / sizeof(kStaticFunctions[0]) == 9);

}  // namespace
}  // namespace detail

namespace {

qjs::Value checked(JSContext* ctx, JSValue v) { return qjs::Value::checked(ctx, v); }

// Ordinary assignment; a failure throws qjs::exception.
void assign(JSContext* ctx, JSValueConst object, const char* name, JSValue value) {
  // The value is consumed by JS_SetPropertyStr on success and failure alike, so callers pass fresh
  // or duplicated references and free nothing.
  if (JS_IsException(value) || JS_SetPropertyStr(ctx, object, name, value) < 0) throw qjs::exception(ctx);
}

// The context's own Buffer class: the constructor ensure_global_buffer made and installed
// first, and its prototype. Buffers made for scripts keep this class when a script
// replaces or deletes globalThis.Buffer later, as Node's own buffers do; and each buffer
// finds it here rather than through two lookups by name.
struct BufferClass {
  qjs::Value constructor;
  qjs::Value prototype;
};

// One map per thread, so no lock is needed, but a context must be used on the thread that made its
// class. References to elements of an unordered_map survive insertions, which the pointers from
// find_buffer_class rely on.
thread_local std::unordered_map<JSContext*, BufferClass> buffer_classes;

// The pointer is valid until the context's entry is erased; null means that no class was made
// here, as when a script's own function already held the name Buffer.
const BufferClass* find_buffer_class(JSContext* ctx) {
  auto it = buffer_classes.find(ctx);
  return it == buffer_classes.end() ? nullptr : &it->second;
}

void keep_buffer_class(qjs::Context& context, JSValueConst constructor) {
  JSContext* ctx = context.ctx;
  BufferClass kept;
  // The record takes its own reference; the caller keeps the one it passed.
  kept.constructor = qjs::Value::dup(ctx, constructor);
  kept.prototype = checked(ctx, JS_GetPropertyStr(ctx, constructor, "prototype"));
  // The held values go with the context, also where the Node layer is never torn down.
  if (buffer_classes.emplace(ctx, std::move(kept)).second) {
    // Erasing an absent key does nothing, so this may run after teardown_buffer_objects has
    // removed the entry.
    context.cleanupCallbacks.push_back([ctx] { buffer_classes.erase(ctx); });
  }
}

// Owns `array`: it comes back on success and is freed on failure. An undefined or null prototype
// leaves it a plain Uint8Array.
JSValue set_buffer_prototype(JSContext* ctx, JSValue array, JSValueConst proto) {
  if (!JS_IsUndefined(proto) && !JS_IsNull(proto) && JS_SetPrototype(ctx, array, proto) < 0) {
    JS_FreeValue(ctx, array);
    return JS_EXCEPTION;
  }
  return array;
}

// Takes over `array` and passes an exception value straight through, so callers can wrap a
// creating call without checking its result first.
JSValue apply_buffer_prototype(JSContext* ctx, JSValue array) {
  if (JS_IsException(array)) return array;
  if (const BufferClass* kept = find_buffer_class(ctx)) return set_buffer_prototype(ctx, array, kept->prototype.get());
  // No class made yet: whatever the global holds now (reading it may make the class).
  JSValue proto = get_global_prototype(ctx, "Buffer");
  if (JS_IsException(proto)) {
    JS_FreeValue(ctx, array);
    return proto;
  }
  array = set_buffer_prototype(ctx, array, proto);
  JS_FreeValue(ctx, proto);
  return array;
}

}  // namespace

// The caller owns the result. It is undefined when the global is missing or not a function, and
// the exception value when a property read threw.
JSValue get_global_prototype(JSContext* ctx, const char* name) {
  JSValue global = JS_GetGlobalObject(ctx);
  JSValue holder = JS_GetPropertyStr(ctx, global, name);
  JS_FreeValue(ctx, global);
  if (JS_IsException(holder)) return holder;
  JSValue proto = JS_UNDEFINED;
  if (JS_IsFunction(ctx, holder)) proto = JS_GetPropertyStr(ctx, holder, "prototype");
  JS_FreeValue(ctx, holder);
  return proto;
}

// Answers a new constructor that the caller owns, or the exception value with the error pending.
// Each early return frees what was made up to that point.
JSValue create_buffer_constructor(JSContext* ctx) {
  JSValue uint8_proto = get_global_prototype(ctx, "Uint8Array");
  if (JS_IsException(uint8_proto) || JS_IsUndefined(uint8_proto)) {
    // The pending error is cleared because the TypeError below replaces it.
    if (JS_IsException(uint8_proto)) JS_FreeValue(ctx, JS_GetException(ctx));
    return JS_ThrowTypeError(ctx, "Uint8Array prototype is unavailable");
  }
  // Inheriting from Uint8Array.prototype gives Buffers the typed array methods and keeps them
  // instances of Uint8Array.
  JSValue proto = JS_NewObjectProto(ctx, uint8_proto);
  JS_FreeValue(ctx, uint8_proto);
  if (JS_IsException(proto)) return proto;
  if (JS_SetPropertyFunctionList(ctx, proto, detail::kPrototypeFunctions, 40) < 0) {
    JS_FreeValue(ctx, proto);
    return JS_EXCEPTION;
  }
  // This function kind accepts both Buffer(x) and new Buffer(x).
  JSValue ctor = JS_NewCFunction2(ctx, detail::buffer_function, "Buffer", 1, JS_CFUNC_constructor_or_func, 0);
  if (JS_IsException(ctor)) {
    JS_FreeValue(ctx, proto);
    return ctor;
  }
  if (JS_SetPropertyStr(ctx, ctor, "poolSize", JS_NewInt32(ctx, 8192)) < 0 ||
      JS_SetPropertyFunctionList(ctx, ctor, detail::kStaticFunctions, 9) < 0 || JS_SetConstructor(ctx, ctor, proto) < 0) {
    JS_FreeValue(ctx, proto);
    JS_FreeValue(ctx, ctor);
    return JS_EXCEPTION;
  }
  // JS_SetConstructor linked the two objects, so the constructor now keeps the prototype alive and
  // the local reference can go.
  JS_FreeValue(ctx, proto);
  return ctor;
}

// May be called before every use: once a function stands under the name it returns early. Errors
// from reading or setting the global are swallowed, while a failure to make the class throws
// qjs::exception.
void ensure_global_buffer(std::shared_ptr<qjs::Context> context) {
  if (!context) return;
  JSContext* ctx = context->ctx;
  qjs::Value global = checked(ctx, JS_GetGlobalObject(ctx));
  qjs::Value current(ctx, JS_GetPropertyStr(ctx, global.get(), "Buffer"));
  if (JS_IsException(current.get())) {
    // A getter that threw counts as a missing Buffer. The exception marker is let go without a
    // free, and the real error is taken from the context and dropped.
    current.release();
    JS_FreeValue(ctx, JS_GetException(ctx));
  } else if (JS_IsFunction(ctx, current.get())) {
    // Any function counts, also one that a script put there; in that case no class is made or
    // recorded.
    return;
  }
  // A context that had its class gets the same one back: its buffers stay instances.
  qjs::Value ctor;
  if (const BufferClass* kept = find_buffer_class(ctx)) {
    ctor = kept->constructor;
  } else {
    ctor = checked(ctx, create_buffer_constructor(ctx));
    // Recorded before it is installed, so new Buffers get their prototype even if setting the
    // global fails below.
    keep_buffer_class(*context, ctor.get());
  }
  if (JS_SetPropertyStr(ctx, global.get(), "Buffer", ctor.release()) < 0) JS_FreeValue(ctx, JS_GetException(ctx));
}

// Releases the held constructor and prototype, so it must run before the context is freed. A later
// ensure_global_buffer would record a class anew.
void teardown_buffer_objects(JSContext* ctx) {
  if (ctx) buffer_classes.erase(ctx);
}

// A null context gives an empty value; any engine failure throws qjs::exception.
qjs::Value build_buffer_module(std::shared_ptr<qjs::Context> context) {
  if (!context) return {};
  JSContext* ctx = context->ctx;
  ensure_global_buffer(context);
  qjs::Value buffer;
  // The recorded class wins over the global, so the module exports the context's own Buffer even
  // after a script has replaced globalThis.Buffer.
  if (const BufferClass* kept = find_buffer_class(ctx)) {
    buffer = kept->constructor;
  } else {
    qjs::Value global = checked(ctx, JS_GetGlobalObject(ctx));
    buffer = checked(ctx, JS_GetPropertyStr(ctx, global.get(), "Buffer"));
  }
  qjs::Value module = checked(ctx, JS_NewObject(ctx));
  const JSValueConst m = module.get();
  assign(ctx, m, "Buffer", JS_DupValue(ctx, buffer.get()));
  // One native serves both checks; the last argument, 0 here and 1 for isUtf8, tells them apart.
  assign(ctx, m, "isAscii",
         JS_NewCFunctionMagic(ctx, detail::guarded_magic<detail::module_is_ascii_or_utf8>, "isAscii", 1,
                              JS_CFUNC_generic_magic, 0));
  assign(ctx, m, "isUtf8",
         JS_NewCFunctionMagic(ctx, detail::guarded_magic<detail::module_is_ascii_or_utf8>, "isUtf8", 1,
                              JS_CFUNC_generic_magic, 1));
  assign(ctx, m, "transcode", JS_NewCFunction(ctx, detail::guarded<detail::module_transcode>, "transcode", 3));
  assign(ctx, m, "atob", JS_NewCFunction(ctx, detail::guarded<detail::module_atob>, "atob", 1));
  assign(ctx, m, "btoa", JS_NewCFunction(ctx, detail::guarded<detail::module_btoa>, "btoa", 1));
  qjs::Value slow =
      checked(ctx, JS_NewCFunction2(ctx, detail::slow_buffer_function, "SlowBuffer", 1, JS_CFUNC_constructor_or_func, 0));
  // Sharing the prototype object makes Buffers pass instanceof for SlowBuffer as well.
  assign(ctx, slow.get(), "prototype", JS_GetPropertyStr(ctx, buffer.get(), "prototype"));
  assign(ctx, m, "SlowBuffer", slow.release());
  qjs::Value constants = checked(ctx, JS_NewObject(ctx));
  // 2^53 - 1 does not fit an int32, so it goes in as a double, which holds it exactly.
  assign(ctx, constants.get(), "MAX_LENGTH", JS_NewFloat64(ctx, 9007199254740991.0));
  assign(ctx, constants.get(), "MAX_STRING_LENGTH", JS_NewInt32(ctx, (1 << 29) - 24));
  assign(ctx, m, "constants", constants.release());
  assign(ctx, m, "kMaxLength", JS_NewFloat64(ctx, 9007199254740991.0));
  assign(ctx, m, "kStringMaxLength", JS_NewInt32(ctx, (1 << 29) - 24));
  assign(ctx, m, "INSPECT_MAX_BYTES", JS_NewInt32(ctx, 50));
  return module;
}

namespace {
JSValue new_empty_buffer(JSContext* ctx) {
  // Only supplies a non-null pointer; with length 0 it is not read.
  static const uint8_t kNothing = 0;
  return apply_buffer_prototype(ctx, JS_NewUint8ArrayCopy(ctx, &kNothing, 0));
}

// A Buffer over all `size` bytes of a fresh ArrayBuffer, which it takes over. With the class
// made, the view takes its prototype as it is made (see uint8_views.h).
JSValue whole_buffer_view(JSContext* ctx, JSValue array_buffer, size_t size) {
  JSValue array;
  if (const BufferClass* kept = find_buffer_class(ctx)) {
    array = qjs_new_uint8_view(ctx, kept->prototype.get(), array_buffer, 0, size);
  } else {
    // A single argument makes the view span the whole ArrayBuffer, so the size is needed only in
    // the branch above.
    array = apply_buffer_prototype(ctx, JS_NewTypedArray(ctx, 1, &array_buffer, JS_TYPED_ARRAY_UINT8));
  }
  // Dropped on success and failure alike: a finished view holds its own reference, and without one
  // this frees the ArrayBuffer and its bytes.
  JS_FreeValue(ctx, array_buffer);
  return array;
}
}  // namespace

JSValue new_buffer_object(JSContext* ctx, const uint8_t* data, size_t size) {
  // Also covers an empty vector, whose data pointer may be null and must not reach memcpy.
  if (size == 0) return new_empty_buffer(ctx);
  // The engine's copying constructor zeroes its block before copying into it: one pass
  // over the bytes instead of two.
  auto* block = static_cast<uint8_t*>(js_malloc(ctx, size));
  // js_malloc has already raised the out-of-memory error.
  if (!block) return JS_EXCEPTION;
  std::memcpy(block, data, size);
  return detail::new_buffer_adopting(ctx, block, size);
}

namespace detail {

// Consumes `data` on every path: freed here for size 0 or on failure, otherwise owned by the
// ArrayBuffer. The caller must not touch the block afterwards, whatever the result.
JSValue new_buffer_adopting(JSContext* ctx, uint8_t* data, size_t size) {
  if (size == 0) {
    js_free(ctx, data);
    return new_empty_buffer(ctx);
  }
  // The engine's memory, managed as the engine manages its own ArrayBuffers' memory.
  JSValue array_buffer = JS_NewArrayBuffer(ctx, data, size, 0, qjs_engine_array_buffer_realloc, nullptr, false);
  if (JS_IsException(array_buffer)) {
    js_free(ctx, data);  // not taken over
    return array_buffer;
  }
  return whole_buffer_view(ctx, array_buffer, size);
}

}  // namespace detail

JSValue new_buffer_object(JSContext* ctx, const std::vector<uint8_t>& bytes) {
  return new_buffer_object(ctx, bytes.data(), bytes.size());
}

// Shares the ArrayBuffer's memory instead of copying, and the view keeps that buffer alive. A
// range outside it makes the typed array constructor fail, and the exception value is passed on.
JSValue new_buffer_view(JSContext* ctx, JSValueConst array_buffer, uint64_t offset, uint64_t length) {
  auto number = [ctx](uint64_t v) {
    // Offsets above INT32_MAX travel as doubles, exact up to 2^53.
    return v <= INT32_MAX ? JS_NewInt32(ctx, static_cast<int32_t>(v)) : JS_NewFloat64(ctx, static_cast<double>(v));
  };
  // The buffer is duplicated so that the loop below can free all three arguments alike.
  JSValue args[3] = {JS_DupValue(ctx, array_buffer), number(offset), number(length)};
  JSValue array = JS_NewTypedArray(ctx, 3, args, JS_TYPED_ARRAY_UINT8);
  for (JSValue& a : args) JS_FreeValue(ctx, a);
  return apply_buffer_prototype(ctx, array);
}

qjs::Value make_buffer(std::shared_ptr<qjs::Context> context, const std::vector<uint8_t>& bytes) {
  return make_buffer(std::move(context), bytes.data(), bytes.size());
}

qjs::Value make_buffer(std::shared_ptr<qjs::Context> context, const uint8_t* data, size_t size) {
  if (!context) return {};
  // Runs before the Buffer is made so that a context without a class gets one first.
  ensure_global_buffer(context);
  return checked(context->ctx, new_buffer_object(context->ctx, data, size));
}

// Hands the string's memory to the script without copying the bytes. The length is noted before
// the string is moved away.
qjs::Value make_buffer_adopting(std::shared_ptr<qjs::Context> context, std::string&& bytes) {
  if (!context) return {};
  ensure_global_buffer(context);
  JSContext* ctx = context->ctx;
  const size_t size = bytes.size();
  if (size == 0) return checked(ctx, new_empty_buffer(ctx));
  // The string lives on the heap as the ArrayBuffer's opaque and goes with it; a resize
  // (a transfer to another length) resizes the string, which keeps the bytes.
  auto manage = [](JSRuntime* rt, void* opaque, void*, size_t new_size) -> void* {
    auto* held = static_cast<std::string*>(opaque);
    const size_t old_size = held->size();
    // A new size of 0 is the engine's request to release the memory; the byte count goes back by
    // the old size.
    if (new_size == 0) {
      delete held;
      qjs_count_held_bytes(rt, 0, old_size);
      return nullptr;
    }
    held->resize(new_size);
    qjs_count_held_bytes(rt, new_size, old_size);
    // Resizing may move the characters, so the engine is given the new address; bytes added by
    // growth are zero.
    return held->data();
  };
  // The address is taken only after the move to the heap: a short string keeps its characters
  // inside the object itself, so a pointer taken from `bytes` would not follow them.
  auto* held = new std::string(std::move(bytes));
  JSValue made = JS_NewArrayBuffer(ctx, reinterpret_cast<uint8_t*>(held->data()), size, 0, manage, held, false);
  if (JS_IsException(made)) {
    delete held;  // not taken over
    throw qjs::exception(ctx);
  }
  // Counted only once the ArrayBuffer exists, which matches the release in manage; the failure
  // path above has nothing to take back.
  qjs_count_held_bytes(JS_GetRuntime(ctx), size, 0);
  // If the view cannot be made, whole_buffer_view drops the ArrayBuffer, and manage then deletes
  // the string.
  return checked(ctx, whole_buffer_view(ctx, made, size));
}

// Never leaves an exception pending: a null context, a failing lookup or a failing instanceof all
// answer false.
bool is_buffer(JSContext* ctx, JSValueConst value) {
  if (!ctx) return false;
  JSValue ctor;
  if (const BufferClass* kept = find_buffer_class(ctx)) {
    // Duplicated so that both branches end up with an owned reference for the single free at the
    // end.
    ctor = JS_DupValue(ctx, kept->constructor.get());
  } else {
    JSValue global = JS_GetGlobalObject(ctx);
    ctor = JS_GetPropertyStr(ctx, global, "Buffer");
    JS_FreeValue(ctx, global);
    if (JS_IsException(ctor)) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      return false;
    }
  }
  bool result = false;
  if (JS_IsFunction(ctx, ctor)) {
    // Answers 1, 0 or -1. It can throw, for example in a Proxy's getPrototypeOf trap, and the
    // error is then cleared.
    const int r = JS_IsInstanceOf(ctx, value, ctor);
    if (r < 0) JS_FreeValue(ctx, JS_GetException(ctx));
    result = r == 1;
  }
  JS_FreeValue(ctx, ctor);
  return result;
}

}  // namespace NodeCompat::Qjs
