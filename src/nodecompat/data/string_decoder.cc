/*
 * Gives script a StringDecoder class whose instances carry a native record of bytes not yet
 * decodable. Each write, text or end call appends its bytes to that record, works out how long an
 * incomplete tail is, decodes what precedes it and keeps the tail for the next call. The lastNeed
 * and lastTotal properties are then rewritten from what remains. The decoding step itself touches
 * no engine values, so native code can drive it with its own state. The class must be registered
 * with the runtime before an instance is created or unwrapped.
 */
#include "nodecompat/data/string_decoder.h"

#include "nodecompat/data/buffer_natives.h"
#include "nodecompat/data/byte_view.h"
#include "engine/context.h"

namespace NodeCompat::Qjs {

namespace {

using detail::throw_type_error;

// The id is allocated once per thread, while registration belongs to a runtime. A second runtime
// on the same thread therefore reuses the id but still needs its own JS_NewClass.
thread_local JSClassID decoder_class_id = 0;

// The object owns its record through the opaque pointer. It is null if construction stopped before
// the record was attached, and deleting null does nothing.
void decoder_finalizer(JSRuntime*, JSValueConst value) {
  delete static_cast<StringDecoderState*>(JS_GetOpaque(value, decoder_class_id));
}

JSClassID ensure_decoder_class(JSContext* ctx) {
  if (decoder_class_id == 0) decoder_class_id = qjs::allocate_class_id();
  JSRuntime* rt = JS_GetRuntime(ctx);
  if (!JS_IsRegisteredClass(rt, decoder_class_id)) {
    JSClassDef def{};
    def.class_name = "StringDecoder";
    def.finalizer = &decoder_finalizer;
    if (JS_NewClass(rt, decoder_class_id, &def) < 0) {
      JS_ThrowInternalError(ctx, "cannot register the StringDecoder class");
      throw qjs::exception(ctx);
    }
    qjs::register_class_name(decoder_class_id, "StringDecoder");
  }
  return decoder_class_id;
}

// Script reads this fixed name from `encoding`, not the spelling it passed to the constructor.
// Anything without a case of its own reports "utf8".
const char* decoder_encoding_name(BufferEncoding encoding) {
  switch (encoding) {
    case BufferEncoding::Utf16le:
      return "utf16le";
    case BufferEncoding::Latin1:
      return "latin1";
    case BufferEncoding::Ascii:
      return "ascii";
    case BufferEncoding::Hex:
      return "hex";
    case BufferEncoding::Base64:
      return "base64";
    default:
      return "utf8";
  }
}

// Returns how many trailing bytes form the start of an unfinished UTF-8 character. It steps back
// over at most three continuation bytes to a lead byte and compares the length that lead announces
// with the bytes present. For E2 82 it stops at E2, which announces 3 with k = 2, so 2 bytes are
// held; once AC arrives k is 3 and nothing is held. Bytes that cannot start a character are not
// held but left to the decoder.
size_t utf8_hold(const std::vector<uint8_t>& data) {
  const size_t n = data.size();
  if (n == 0) return 0;
  size_t i = n - 1;
  for (int steps = 0; steps < 3 && i > 0 && (data[i] & 0xC0) == 0x80; ++steps) --i;
  const uint8_t lead = data[i];
  const size_t k = n - i;
  if ((lead & 0xE0) == 0xC0 && k < 2) return k;
  if ((lead & 0xF0) == 0xE0 && k < 3) return k;
  if ((lead & 0xF8) == 0xF0 && k < 4) return k;
  return 0;
}

size_t hold_back(const StringDecoderState& state, bool final) {
  const std::vector<uint8_t>& data = state.pending;
  const size_t n = data.size();
  // At the end there is nothing left to wait for, so incomplete UTF-8 and short base64 groups are
  // decoded as they are. Only an odd UTF-16 byte stays out, since it cannot form a unit; the
  // caller then discards it.
  if (final) return state.encoding == BufferEncoding::Utf16le ? n % 2 : 0;
  switch (state.encoding) {
    case BufferEncoding::Utf8:
      return utf8_hold(data);
    case BufferEncoding::Utf16le: {
      if (n % 2 == 1) return 1;
      if (n >= 2) {
        const unsigned unit = data[n - 2] | (unsigned(data[n - 1]) << 8);
        // The last unit is a high surrogate, so its two bytes wait for the low half. The bytes 3D
        // D8 read as 0xD83D and are held.
        if (unit >= 0xD800 && unit <= 0xDBFF) return 2;
      }
      return 0;
    }
    case BufferEncoding::Base64:
      // Three bytes make four base64 characters without padding. Of 4 bytes, 3 are encoded and 1
      // is held, so padding cannot appear in the middle of the joined output.
      return n % 3;
    default:
      return 0;
  }
}

StringDecoderState* state_of(JSContext* ctx, JSValueConst this_val) {
  auto* state = static_cast<StringDecoderState*>(JS_GetOpaque2(ctx, this_val, ensure_decoder_class(ctx)));
  if (!state) throw qjs::exception(ctx);  // the engine's "StringDecoder object expected"
  return state;
}

JSValue finish(JSContext* ctx, JSValueConst this_val, StringDecoderState& state, ByteSpan bytes, bool final) {
  DecodedChunk chunk = decode_decoder_chunk(state, bytes, final);
  // Published before the failure check, because the step has already consumed bytes from the
  // pending buffer even when decoding failed.
  publish_decoder_progress(ctx, this_val, state);
  if (!chunk.ok) throw_type_error(ctx, "StringDecoder could not decode the supplied bytes");
  if (chunk.utf16) {
    // An empty vector may return a null data pointer, so the empty string is made separately.
    if (chunk.units.empty()) return JS_NewStringLen(ctx, "", 0);
    return JS_NewStringUTF16(ctx, chunk.units.data(), chunk.units.size());
  }
  return JS_NewStringLen(ctx, chunk.text.data(), chunk.text.size());
}

// Also serves as fillLast. The view only has to last for this call, as the decoding step copies
// its bytes into the pending buffer.
JSValue decoder_write(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  StringDecoderState* state = state_of(ctx, this_val);
  if (argc < 1) throw_type_error(ctx, "StringDecoder.write requires a Buffer");
  auto view = acquire_byte_view(ctx, argv[0]);
  if (!view) throw_type_error(ctx, "StringDecoder.write expects Buffer or Uint8Array");
  return finish(ctx, this_val, *state, ByteSpan(view->data, view->size), false);
}

JSValue decoder_text(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  constexpr char kNotAView[] = "StringDecoder.text expects Buffer or Uint8Array";
  StringDecoderState* state = state_of(ctx, this_val);
  if (argc < 1) throw_type_error(ctx, "StringDecoder.text requires a Buffer");
  // Rejects a wrong argument before the offset conversion can run script. This view is not kept.
  if (!acquire_byte_view(ctx, argv[0])) throw_type_error(ctx, kNotAView);
  int64_t offset = 0;
  if (argc >= 2 && JS_ToInt64Ext(ctx, &offset, argv[1]) < 0) throw qjs::exception(ctx);
  // The offset's conversion may have run script that detached or resized the buffer.
  auto view = acquire_byte_view(ctx, argv[0]);
  if (!view) throw_type_error(ctx, kNotAView);
  // Clamps the offset into the view: with 5 bytes, offset 2 decodes the last 3, offset 9 decodes
  // none, and a negative offset decodes all 5.
  const size_t start = offset < 0 ? 0 : std::min(static_cast<size_t>(offset), view->size);
  return finish(ctx, this_val, *state, ByteSpan(view->data + start, view->size - start), false);
}

JSValue decoder_end(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  StringDecoderState* state = state_of(ctx, this_val);
  if (argc >= 1 && !JS_IsUndefined(argv[0]) && !JS_IsNull(argv[0])) {
    auto view = acquire_byte_view(ctx, argv[0]);
    if (!view) throw_type_error(ctx, "StringDecoder.end expects Buffer or Uint8Array");
    return finish(ctx, this_val, *state, ByteSpan(view->data, view->size), true);
  }
  // Without an argument this only flushes the held tail. Either way the pending buffer is empty
  // afterwards, so the instance can start on a new stream.
  return finish(ctx, this_val, *state, {}, true);
}

void set_plain(JSContext* ctx, JSValueConst object, const char* name, JSValue value) {
  if (JS_SetPropertyStr(ctx, object, name, value) < 0) throw qjs::exception(ctx);
}

JSValue decoder_constructor(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  const JSClassID id = ensure_decoder_class(ctx);
  BufferEncoding encoding = BufferEncoding::Utf8;
  if (argc >= 1 && !JS_IsUndefined(argv[0]) && !JS_IsNull(argv[0])) {
    const std::string name = value_text(ctx, argv[0]);
    const auto parsed = parse_encoding(name);
    if (!parsed) throw_type_error(ctx, "Unknown encoding: " + name);
    encoding = *parsed;
  }
  auto state = std::make_unique<StringDecoderState>();
  state->encoding = encoding;
  state->encodingName = decoder_encoding_name(encoding);
  // A tail held between calls is at most three bytes. The reserve merely spares small chunks a
  // reallocation and is not a limit.
  state->pending.reserve(8);
  JSValue object = JS_NewObjectClass(ctx, static_cast<int>(id));
  if (JS_IsException(object)) return object;  // the state record goes with `state`
  // From here a throw frees the object. Once the record is attached and `state` has released it,
  // the finalizer is its only owner; `raw` stays valid because `owned` keeps the object alive.
  qjs::Value owned(ctx, object);
  JS_SetOpaque(object, state.get());
  StringDecoderState* raw = state.release();
  set_plain(ctx, object, "encoding", JS_NewString(ctx, raw->encodingName.c_str()));
  set_plain(ctx, object, "lastNeed", JS_NewInt32(ctx, 0));
  set_plain(ctx, object, "lastTotal", JS_NewInt32(ctx, 0));
  return owned.release();
}

// write, end and text are enumerable, as in Node.js, where packages copy them by
// enumeration; fillLast, which Node.js lacks, stays hidden.
constexpr int kEnumerableMethod = JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE | JS_PROP_ENUMERABLE;
const JSCFunctionListEntry kDecoderFunctions[] = {
    JS_CFUNC_DEF2("write", 1, detail::guarded<decoder_write>, kEnumerableMethod),
    JS_CFUNC_DEF2("end", 1, detail::guarded<decoder_end>, kEnumerableMethod),
    JS_CFUNC_DEF2("text", 2, detail::guarded<decoder_text>, kEnumerableMethod),
    JS_CFUNC_DEF("fillLast", 1, detail::guarded<decoder_write>),
};

}  // namespace

DecodedChunk decode_decoder_chunk(StringDecoderState& state, ByteSpan bytes, bool final, DecodeOptions options) {
  state.pending.insert(state.pending.end(), bytes.begin(), bytes.end());
  // The hold is computed after the new bytes are joined on, so a character split across calls is
  // judged as a whole. With E2 82 then AC, the first call takes 0 of 2 bytes and the second takes
  // all 3.
  const size_t hold = hold_back(state, final);
  const size_t take = state.pending.size() - hold;
  DecodedChunk chunk;
  if (state.encoding == BufferEncoding::Utf16le) {
    chunk.utf16 = true;
    chunk.units.reserve(take / 2);
    // Units are assembled low byte first. Surrogates are passed through without checking whether
    // they are paired.
    for (size_t i = 0; i + 1 < take; i += 2)
      chunk.units.push_back(static_cast<uint16_t>(state.pending[i] | (state.pending[i + 1] << 8)));
    chunk.ok = true;
  } else {
    auto text = decode_bytes(ByteSpan(state.pending.data(), take), state.encoding, options);
    chunk.ok = text.has_value();
    if (text) chunk.text = std::move(*text);
  }
  // Runs whether or not decoding succeeded, so failed bytes are not tried again. A final step also
  // drops a byte that was held back.
  if (final) {
    state.pending.clear();
  } else {
    state.pending.erase(state.pending.begin(), state.pending.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return chunk;
}

void publish_decoder_progress(JSContext* ctx, JSValueConst object, const StringDecoderState& state) {
  const std::vector<uint8_t>& pending = state.pending;
  int total = 0;
  if (!pending.empty()) {
    switch (state.encoding) {
      case BufferEncoding::Utf8: {
        const uint8_t first = pending[0];
        // The pending buffer begins with the unfinished character, so its first byte gives the
        // full length. With F0 9F held, lastTotal is 4 and lastNeed is 2.
        total = (first & 0xE0) == 0xC0 ? 2 : (first & 0xF0) == 0xE0 ? 3 : (first & 0xF8) == 0xF0 ? 4 : 0;
        break;
      }
      case BufferEncoding::Utf16le:
        // One held byte is half a unit, so 2 are expected; two held bytes are a high surrogate,
        // whose pair takes 4.
        total = pending.size() == 1 ? 2 : 4;
        break;
      case BufferEncoding::Base64:
        total = 3;
        break;
      default:
        break;
    }
  }
  const int have = static_cast<int>(pending.size());
  set_plain(ctx, object, "lastNeed", JS_NewInt32(ctx, have < total ? total - have : 0));
  set_plain(ctx, object, "lastTotal", JS_NewInt32(ctx, total));
}

qjs::Value build_string_decoder_module(std::shared_ptr<qjs::Context> context) {
  if (!context) return {};
  JSContext* ctx = context->ctx;
  const JSClassID id = ensure_decoder_class(ctx);
  qjs::Value proto = qjs::Value::checked(ctx, JS_NewObject(ctx));
  // The count must match the entries of kDecoderFunctions.
  if (JS_SetPropertyFunctionList(ctx, proto.get(), kDecoderFunctions, 4) < 0) throw qjs::exception(ctx);
  // JS_NewObjectClass takes the prototype from here, which is how instances get their methods. The
  // call consumes a reference, hence the duplicate; `proto` is still needed for JS_SetConstructor.
  JS_SetClassProto(ctx, id, JS_DupValue(ctx, proto.get()));
  qjs::Value ctor = qjs::Value::checked(
      ctx, JS_NewCFunction2(ctx, detail::guarded<decoder_constructor>, "StringDecoder", 1, JS_CFUNC_constructor, 0));
  if (JS_SetConstructor(ctx, ctor.get(), proto.get()) < 0) throw qjs::exception(ctx);
  qjs::Value module = qjs::Value::checked(ctx, JS_NewObject(ctx));
  if (JS_SetPropertyStr(ctx, module.get(), "StringDecoder", ctor.release()) < 0) throw qjs::exception(ctx);
  return module;
}

}  // namespace NodeCompat::Qjs
