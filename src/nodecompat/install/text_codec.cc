/*
 * Gives a context the JavaScript classes TextEncoder and TextDecoder, backed by native objects.
 * install_text_codec_globals passes each class to install_class, which registers it with the
 * runtime, builds the prototype and sets the global. An encoder keeps no state, so each encode
 * call stands alone. A decoder owns a DecoderRecord, where decode leaves unfinished bytes and the
 * start flag for the next streaming call; after a final or failed call the next one counts as the
 * start of a stream. The functions the engine calls report errors by returning JS_EXCEPTION, while
 * the install path throws C++ exceptions.
 */
#include "nodecompat/install/text_codec.h"

#include <quickjs.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/utf.h"
#include "nodecompat/data/buffer_encoding.h"
#include "nodecompat/data/byte_view.h"
#include "nodecompat/data/string_decoder.h"
#include "engine/qjs.h"

namespace NodeCompat::Qjs {

namespace {

// Owned by its TextDecoder object through the opaque pointer, from the end of decoder_construct
// until decoder_finalizer. Encoding and flags are fixed at construction; decode changes only the
// stream state and at_start.
struct DecoderRecord {
  BufferEncoding encoding = BufferEncoding::Utf8;
  bool fatal = false;
  bool ignore_bom = false;
  // Between calls with {stream: true}: the bytes of a character not yet complete, and
  // whether the stream's first character (where a byte-order mark sits) is still to come.
  StringDecoderState stream;
  bool at_start = true;
};

// The id is allocated once, at the first call, and shared by the whole process, while the class
// behind it has to be registered in each runtime.
JSClassID encoder_class() {
  static const JSClassID id = qjs::allocate_class_id();
  return id;
}
JSClassID decoder_class() {
  static const JSClassID id = qjs::allocate_class_id();
  return id;
}

// Each finalizer must match its constructor's allocation: js_free_rt for js_mallocz here, delete
// for new below. An object that never got its opaque pointer yields null, which both accept.
void encoder_finalizer(JSRuntime* rt, JSValueConst value) { js_free_rt(rt, JS_GetOpaque(value, encoder_class())); }
void decoder_finalizer(JSRuntime*, JSValueConst value) {
  delete static_cast<DecoderRecord*>(JS_GetOpaque(value, decoder_class()));
}

// A second context of the same runtime finds the class already registered and gets true without a
// new definition.
bool register_class(JSRuntime* rt, JSClassID id, const char* name, JSClassFinalizer* finalizer) {
  if (JS_IsRegisteredClass(rt, id)) return true;
  JSClassDef def{};
  def.class_name = name;
  def.finalizer = finalizer;
  if (JS_NewClass(rt, id, &def) < 0) return false;
  qjs::register_class_name(id, name);
  return true;
}

// A new object of `id` whose prototype is new_target.prototype.
JSValue new_instance(JSContext* ctx, JSValueConst new_target, JSClassID id) {
  // Taking the prototype from new_target keeps subclasses working: with class A extends
  // TextDecoder, new A() gets A.prototype. The read can run script and throw.
  JSValue proto = JS_GetPropertyStr(ctx, new_target, "prototype");
  if (JS_IsException(proto)) return proto;
  JSValue obj = JS_NewObjectProtoClass(ctx, proto, id);
  JS_FreeValue(ctx, proto);
  return obj;
}

JSValue encoder_construct(JSContext* ctx, JSValueConst new_target, int, JSValueConst*) {
  JSValue obj = new_instance(ctx, new_target, encoder_class());
  if (JS_IsException(obj)) return obj;
  // The byte holds no data. JS_GetOpaque2 throws for a null opaque pointer, so an encoder needs
  // some non-null one to pass the receiver checks in encoding and encode.
  void* record = js_mallocz(ctx, 1);
  if (!record) {
    JS_FreeValue(ctx, obj);
    return JS_EXCEPTION;
  }
  JS_SetOpaque(obj, record);
  return obj;
}

JSValue encoder_encoding(JSContext* ctx, JSValueConst this_val) {
  if (!JS_GetOpaque2(ctx, this_val, encoder_class())) return JS_EXCEPTION;
  return JS_NewString(ctx, "utf-8");
}

JSValue encoder_encode(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  if (!JS_GetOpaque2(ctx, this_val, encoder_class())) return JS_EXCEPTION;
  std::string text;
  if (argc > 0) {
    size_t len = 0;
    const char* s = JS_ToCStringLen(ctx, &len, argv[0]);
    if (s) {
      text.assign(s, len);
      JS_FreeCString(ctx, s);
      // The engine writes an unpaired surrogate as three bytes that are not valid UTF-8 (U+D800
      // becomes ED A0 80), so these have to go before the bytes are handed out.
      replace_lone_surrogates(text);
    } else {
      JS_FreeValue(ctx, JS_GetException(ctx));
    }
  }
  JSValue out = JS_NewUint8ArrayCopy(ctx, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (JS_IsException(out)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return JS_ThrowInternalError(ctx, "Failed to encode UTF-8");
  }
  return out;
}

JSValue decoder_construct(JSContext* ctx, JSValueConst new_target, int argc, JSValueConst* argv) {
  std::string label = "utf-8";
  if (argc > 0 && !JS_IsUndefined(argv[0]) && !JS_IsNull(argv[0])) {
    size_t len = 0;
    const char* s = JS_ToCStringLen(ctx, &len, argv[0]);
    if (!s) return JS_EXCEPTION;
    label.assign(s, len);
    JS_FreeCString(ctx, s);
  }
  const auto encoding = parse_text_encoding(label);
  if (!encoding) return JS_ThrowRangeError(ctx, "Unsupported encoding label: %s", label.c_str());
  auto* record = new DecoderRecord;
  record->encoding = *encoding;
  // The encoding is held twice: the stream state takes it into the chunk decoder, while the getter
  // and the mark handling read the record's own field. The two must agree.
  record->stream.encoding = *encoding;
  if (argc > 1 && JS_IsObject(argv[1])) {
    // Either property read may run a getter that throws. No object owns the record yet, so the
    // error path has to delete it by hand.
    for (auto [name, flag] : {std::pair{"fatal", &record->fatal}, std::pair{"ignoreBOM", &record->ignore_bom}}) {
      JSValue v = JS_GetPropertyStr(ctx, argv[1], name);
      const int truthy = JS_IsException(v) ? -1 : JS_ToBool(ctx, v);
      JS_FreeValue(ctx, v);
      if (truthy < 0) {
        delete record;
        return JS_EXCEPTION;
      }
      *flag = truthy != 0;
    }
  }
  JSValue obj = new_instance(ctx, new_target, decoder_class());
  if (JS_IsException(obj)) {
    delete record;
    return obj;
  }
  // From here the object owns the record and the finalizer frees it; nothing after this may fail
  // and delete it.
  JS_SetOpaque(obj, record);
  return obj;
}

JSValue decoder_getter(JSContext* ctx, JSValueConst this_val, int magic) {
  auto* record = static_cast<DecoderRecord*>(JS_GetOpaque2(ctx, this_val, decoder_class()));
  if (!record) return JS_EXCEPTION;
  // The magic numbers come from kDecoderProto: 0 is encoding, 1 is fatal and 2 is ignoreBOM.
  if (magic == 0) return JS_NewString(ctx, encoding_canonical_name(record->encoding).c_str());
  return JS_NewBool(ctx, magic == 1 ? record->fatal : record->ignore_bom);
}

// The "stream" member of decode's options, read as the standard does: any object's
// truthy "stream"; anything else means a final call.
int stream_option(JSContext* ctx, int argc, JSValueConst* argv) {
  if (argc < 2 || !JS_IsObject(argv[1])) return 0;
  JSValue v = JS_GetPropertyStr(ctx, argv[1], "stream");
  // The result has three values: -1 when the getter threw, 0 for a final call, 1 for a streaming
  // one. Freeing an exception value does nothing.
  const int truthy = JS_IsException(v) ? -1 : JS_ToBool(ctx, v);
  JS_FreeValue(ctx, v);
  return truthy;
}

// UTF-16 code units as text: each unpaired surrogate becomes U+FFFD, or fails the call
// when fatal.
bool replace_unpaired_surrogates(std::vector<uint16_t>& units, bool fatal) {
  // A proper pair is stepped over whole: D83D DE00 stays as it is. In D83D 0041 the first unit
  // becomes FFFD and 0041 is kept, since only the surrogate itself is replaced.
  for (size_t i = 0; i < units.size(); ++i) {
    const uint16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      if (fatal) return false;
      units[i] = 0xFFFD;
    }
  }
  return true;
}

JSValue decoder_decode(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  auto* record = static_cast<DecoderRecord*>(JS_GetOpaque2(ctx, this_val, decoder_class()));
  if (!record) return JS_EXCEPTION;
  std::vector<uint8_t> bytes;
  // A missing, undefined or null input counts as no bytes, which lets a last decode() finish a
  // stream. Both error returns here leave the stream state untouched.
  if (argc > 0 && !JS_IsUndefined(argv[0]) && !JS_IsNull(argv[0]) && !append_view_bytes(ctx, argv[0], &bytes)) {
    if (JS_HasException(ctx)) return JS_EXCEPTION;
    return JS_ThrowTypeError(ctx, "TextDecoder.decode expects ArrayBuffer or ArrayBufferView");
  }
  // Reading the option may run script, even another decode on this same decoder, so it comes
  // before the pending bytes are counted or used.
  const int stream = stream_option(ctx, argc, argv);
  if (stream < 0) return JS_EXCEPTION;
  StringDecoderState& state = record->stream;
  const bool final = stream == 0;
  // A UTF-16 stream that ends inside a code unit ends with a replacement character.
  const bool odd_end = final && record->encoding == BufferEncoding::Utf16le &&
                       (state.pending.size() + bytes.size()) % 2 == 1;
  DecodeOptions options;
  options.fatal = record->fatal;
  DecodedChunk chunk = decode_decoder_chunk(state, ByteSpan(bytes.data(), bytes.size()), final, options);
  if (chunk.ok && chunk.utf16 && !final && !chunk.units.empty() && chunk.units.back() >= 0xD800 &&
      chunk.units.back() <= 0xDBFF) {
    // A high surrogate before an odd byte: its low half may come with the next call.
    const uint16_t high = chunk.units.back();
    // The unit goes back as little-endian bytes in front of the odd byte already waiting. With 3D
    // D8 00 as input, D83D is taken out and pending becomes 3D D8 00 again; DE in the next call
    // completes D83D DE00, which is U+1F600.
    chunk.units.pop_back();
    const uint8_t unit[2] = {static_cast<uint8_t>(high & 0xFF), static_cast<uint8_t>(high >> 8)};
    state.pending.insert(state.pending.begin(), unit, unit + 2);
  }
  if (chunk.ok && chunk.utf16) {
    // This has to follow the step above, or a high surrogate still waiting for its half would be
    // replaced, or fail a fatal decoder. A final call with 41 00 42 gives "A" and U+FFFD, or an
    // error when fatal.
    chunk.ok = replace_unpaired_surrogates(chunk.units, record->fatal) && !(odd_end && record->fatal);
    if (odd_end) chunk.units.push_back(0xFFFD);
  }
  if (!chunk.ok) {
    // A failed call ends the stream: the next call starts a new one.
    state.pending.clear();
    record->at_start = true;
    return JS_ThrowTypeError(ctx, "TextDecoder decode failed");
  }
  const bool was_start = record->at_start;
  // A call that produced nothing does not use up the start. When EF arrives alone, the text is
  // empty and the flag stays true, so BB BF in the next call still completes a mark that is
  // dropped. Once a streaming call has decoded something, a later mark is kept as text.
  record->at_start = final || (was_start && chunk.text.empty() && chunk.units.empty());
  if (chunk.utf16) {
    if (chunk.units.empty()) return JS_NewStringLen(ctx, "", 0);
    return JS_NewStringUTF16(ctx, chunk.units.data(), chunk.units.size());
  }
  std::string_view text = chunk.text;
  // The mark is dropped at the start of a stream only, however its bytes were split.
  if (was_start && record->encoding == BufferEncoding::Utf8 && !record->ignore_bom && text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  }
  return JS_NewStringLen(ctx, text.data(), text.size());
}

// Members are enumerable, as the Encoding standard's interfaces are everywhere else.
constexpr int kEnumerableGetter = JS_PROP_CONFIGURABLE | JS_PROP_ENUMERABLE;
constexpr int kEnumerableMethod = JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE | JS_PROP_ENUMERABLE;

const JSCFunctionListEntry kEncoderProto[] = {
    JS_CGETSET_DEF2("encoding", encoder_encoding, nullptr, kEnumerableGetter),
    JS_CFUNC_DEF2("encode", 1, encoder_encode, kEnumerableMethod),
};
const JSCFunctionListEntry kDecoderProto[] = {
    JS_CFUNC_DEF2("decode", 1, decoder_decode, kEnumerableMethod),
    JS_CGETSET_MAGIC_DEF2("encoding", decoder_getter, nullptr, 0, kEnumerableGetter),
    JS_CGETSET_MAGIC_DEF2("fatal", decoder_getter, nullptr, 1, kEnumerableGetter),
    JS_CGETSET_MAGIC_DEF2("ignoreBOM", decoder_getter, nullptr, 2, kEnumerableGetter),
};

void install_class(qjs::Context& context, JSClassID id, const char* name, JSClassFinalizer* finalizer,
                   JSCFunction* construct, int length, const JSCFunctionListEntry* members, int count) {
  JSContext* ctx = context.ctx;
  qjs::Value global = context.global();
  qjs::Value existing = global[name];
  if (existing.isFunction()) return;  // the engine's own class stays
  if (!register_class(JS_GetRuntime(ctx), id, name, finalizer)) throw std::runtime_error("Cannot register class");
  qjs::Value proto = qjs::Value::checked(ctx, JS_NewObject(ctx));
  if (JS_SetPropertyFunctionList(ctx, proto.get(), members, count) < 0) throw qjs::exception(ctx);
  qjs::Value ctor =
      qjs::Value::checked(ctx, JS_NewCFunction2(ctx, construct, name, length, JS_CFUNC_constructor, 0));
  if (JS_SetConstructor(ctx, ctor.get(), proto.get()) < 0) throw qjs::exception(ctx);
  // JS_SetClassProto takes over the reference it is given, so it gets a duplicate and proto keeps
  // its own.
  JS_SetClassProto(ctx, id, JS_DupValue(ctx, proto.get()));
  global.set(name, ctor);
}

}  // namespace

void install_text_codec_globals(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return;
  // The last argument is the number of entries in the member table and must be changed together
  // with it; a smaller number would leave members undefined.
  install_class(*context, encoder_class(), "TextEncoder", &encoder_finalizer,
                reinterpret_cast<JSCFunction*>(&encoder_construct), 0, kEncoderProto, 2);
  install_class(*context, decoder_class(), "TextDecoder", &decoder_finalizer,
                reinterpret_cast<JSCFunction*>(&decoder_construct), 2, kDecoderProto, 4);
}

}  // namespace NodeCompat::Qjs
