// Buffer's static functions (from, alloc, byteLength, concat, isEncoding, isBuffer) and
// the buffer module's atob, btoa, transcode, isAscii and isUtf8.

#include <cmath>
#include <cstring>
#include <utility>

#include "nodecompat/core/received_value.h"
#include "nodecompat/data/buffer_objects.h"
#include "nodecompat/data/buffer_receiver.h"
#include "nodecompat/data/buffer_text.h"
#include "engine/string_storage.h"

namespace NodeCompat::Qjs::detail {

namespace {

constexpr char kUnsupportedFrom[] = "Unsupported Buffer.from input";
constexpr char kConcatValues[] = "Buffer.concat expects ArrayBufferView-compatible values";
constexpr char kBase64Input[] = "Invalid character in base64 input";

// "utf8" when the argument is absent, undefined or null, else its text.
std::string encoding_argument(JSContext* ctx, int argc, JSValueConst* argv, int i) {
  const JSValueConst v = arg(argc, argv, i);
  return (JS_IsUndefined(v) || JS_IsNull(v)) ? std::string("utf8") : value_text(ctx, v);
}

// Fills [data, data + size) with the pattern repeated from byte 0: the first copy, then
// the filled part doubled until the block is full.
void repeat(uint8_t* data, size_t size, const std::vector<uint8_t>& pattern) {
  if (pattern.size() == 1) {
    std::memset(data, pattern[0], size);
    return;
  }
  size_t filled = std::min(size, pattern.size());
  std::memcpy(data, pattern.data(), filled);
  while (filled < size) {
    const size_t n = std::min(filled, size - filled);
    std::memcpy(data + filled, data, n);
    filled += n;
  }
}

// A Buffer size argument: the index conversion of the value, checked against Node's bound
// (2^32) and then the engine's bound on an ArrayBuffer before any memory is taken.
size_t size_argument(JSContext* ctx, JSValueConst value, const char* name) {
  constexpr double kMaxSize = 4294967296.0;
  double number = 0;
  if (JS_ToFloat64(ctx, &number, value) < 0) throw qjs::exception(ctx);
  if (number > kMaxSize) {
    throw_out_of_range(ctx, std::string("The value of \"") + name +
                                "\" is out of range. It must be >= 0 && <= 4294967296. Received " +
                                received_number(ctx, number));
  }
  uint64_t size = 0;
  if (JS_ToIndex(ctx, &size, JS_NewFloat64(ctx, number)) < 0) throw qjs::exception(ctx);
  if (size > INT32_MAX) throw_range_error(ctx, "invalid array buffer length");
  return static_cast<size_t>(size);
}

// The size of alloc, allocUnsafe and allocUnsafeSlow: a number, nothing a conversion
// would make one (undefined, null, an object or a numeric string is refused rather than
// read as 0 or as its digits), and not NaN.
size_t alloc_size(JSContext* ctx, JSValueConst value) {
  if (!JS_IsNumber(value)) {
    throw_invalid_arg_type(ctx, "The \"size\" argument must be of type number. Received " +
                                    received_value(qjs::Value::dup(ctx, value)));
  }
  double number = 0;
  if (JS_ToFloat64(ctx, &number, value) < 0) throw qjs::exception(ctx);
  if (std::isnan(number) || number < 0) {
    throw_out_of_range(ctx, "The value of \"size\" is out of range. It must be >= 0 && <= 4294967296. Received " +
                                received_number(ctx, number));
  }
  return size_argument(ctx, value, "size");
}

// A typed array of elements wider than a byte gives one byte per element, its value as a
// Uint8Array would store it, as for any array of numbers; its memory is not the content.
JSValue from_wide_typed_array(JSContext* ctx, JSValueConst array) {
  JSValueConst source = array;
  qjs::Value bytes = qjs::Value::checked(ctx, JS_NewTypedArray(ctx, 1, &source, JS_TYPED_ARRAY_UINT8));
  size_t size = 0;
  const uint8_t* data = JS_GetUint8Array(ctx, &size, bytes.get());
  if (!data) throw qjs::exception(ctx);
  return new_buffer_object(ctx, data, size);
}

JSValue from_array_buffer(JSContext* ctx, int argc, JSValueConst* argv) {
  constexpr char kOffset[] = "Buffer.from offset is out of range";
  constexpr char kLength[] = "Buffer.from length is out of range";
  const JSValueConst buffer = argv[0];
  auto live_size = [&]() {
    size_t size = 0;
    if (!JS_GetArrayBuffer(ctx, &size, buffer) && JS_HasException(ctx)) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      throw_type_error(ctx, kUnsupportedFrom);
    }
    return static_cast<uint64_t>(size);
  };
  uint64_t size = live_size();
  uint64_t offset = 0;
  if (given(argc, argv, 1)) {
    const auto index = to_index_or_none(ctx, argv[1]);
    if (!index || *index > size) throw_range_error(ctx, kOffset);
    offset = *index;
  }
  uint64_t length = size - offset;
  if (given(argc, argv, 2)) {
    const auto index = to_index_or_none(ctx, argv[2]);
    if (!index || *index > size - offset) throw_range_error(ctx, kLength);
    length = *index;
  }
  // The conversions may have detached or shrunk the ArrayBuffer.
  size = live_size();
  if (offset > size) throw_range_error(ctx, kOffset);
  if (length > size - offset) throw_range_error(ctx, kLength);
  return new_buffer_view(ctx, buffer, offset, length);
}

// Hex and base64 text goes from the engine's string straight into the new Buffer's
// memory: at bulk sizes, copies on either side of the decoder would cost more than the
// decoding itself. A string the engine stores a byte per character is read in place:
// every character above U+007F is outside both alphabets, so its Latin-1 bytes decode
// exactly as its UTF-8 text would.
JSValue from_encoded_text(JSContext* ctx, JSValueConst string, BufferEncoding encoding, const std::string& name) {
  size_t length = 0;
  const char* converted = nullptr;
  const char* text = reinterpret_cast<const char*>(qjs_latin1_storage(string, &length));
  if (!text) {
    converted = JS_ToCStringLen(ctx, &length, string);
    if (!converted) throw qjs::exception(ctx);
    text = converted;
  }
  struct Release {
    JSContext* ctx;
    const char* text;
    ~Release() { JS_FreeCString(ctx, text); }
  } release{ctx, converted};
  const bool hex = encoding == BufferEncoding::Hex;
  const size_t capacity = hex ? hex_decoded_capacity(length) : base64_decoded_capacity(length);
  auto* data = static_cast<uint8_t*>(js_malloc(ctx, std::max<size_t>(capacity, 1)));
  if (!data) throw qjs::exception(ctx);
  const std::string_view view(text, length);
  const auto size = hex ? hex_decode_into(view, data) : base64_decode_into(view, data);
  if (!size) {
    js_free(ctx, data);
    throw_unknown_encoding(ctx, name);
  }
  return new_buffer_adopting(ctx, data, *size);
}

JSValue from_string(JSContext* ctx, JSValueConst string, const std::string& name) {
  const auto encoding = parse_encoding(name);
  if (encoding == BufferEncoding::Hex || encoding == BufferEncoding::Base64) {
    return from_encoded_text(ctx, string, *encoding, name);
  }
  if (!encoding) throw_unknown_encoding(ctx, name);
  // Straight into the new Buffer's memory.
  const ScriptText text(ctx, string);
  const size_t size = text.encoded_length(*encoding);
  auto* data = static_cast<uint8_t*>(js_malloc(ctx, std::max<size_t>(size, 1)));
  if (!data) throw qjs::exception(ctx);
  text.encode_into(*encoding, data);
  return new_buffer_adopting(ctx, data, size);
}

}  // namespace

JSValue buffer_from(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 1) throw_type_error(ctx, "Buffer.from requires a value");
  const JSValueConst value = argv[0];
  if (JS_IsString(value)) return from_string(ctx, value, encoding_argument(ctx, argc, argv, 1));
  if (JS_IsArrayBuffer(value)) return from_array_buffer(ctx, argc, argv);
  if (JS_GetTypedArrayType(value) >= JS_TYPED_ARRAY_INT16) return from_wide_typed_array(ctx, value);
  std::vector<uint8_t> bytes;
  if (!append_js_bytes(ctx, value, &bytes)) throw_invalid_arg_type(ctx, kUnsupportedFrom);
  return new_buffer_object(ctx, bytes);
}

JSValue buffer_alloc(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  const size_t size = alloc_size(ctx, arg(argc, argv, 0));
  std::vector<uint8_t> pattern;
  if (argc >= 2) {
    const JSValueConst fill = argv[1];
    if (is_number(fill)) {
      int32_t v = 0;
      if (JS_ToInt32(ctx, &v, fill) < 0) throw qjs::exception(ctx);
      pattern.push_back(static_cast<uint8_t>(v & 0xFF));
    } else if (JS_IsBool(fill)) {
      // A boolean fills with its number, 1 or 0, as Node does.
      pattern.push_back(JS_ToBool(ctx, fill) ? 1 : 0);
    } else if (JS_IsString(fill)) {
      pattern = encode_or_throw(ctx, fill, encoding_argument(ctx, argc, argv, 2));
    } else if (!JS_IsUndefined(fill) && !append_js_bytes(ctx, fill, &pattern)) {
      pattern.clear();
      if (JS_HasException(ctx)) JS_FreeValue(ctx, JS_GetException(ctx));  // an unusable fill leaves zeros
    }
  }
  // Zeros come from the allocator, which takes fresh pages that the system zeroes as they
  // are first touched; a pattern is written once.
  auto* block = static_cast<uint8_t*>(pattern.empty() ? js_mallocz(ctx, std::max<size_t>(size, 1))
                                                      : js_malloc(ctx, std::max<size_t>(size, 1)));
  if (!block) throw qjs::exception(ctx);
  if (!pattern.empty()) repeat(block, size, pattern);
  return new_buffer_adopting(ctx, block, size);
}

JSValue buffer_is_buffer(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return JS_NewBool(ctx, argc >= 1 && is_buffer(ctx, argv[0]));
}

JSValue buffer_is_encoding(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return JS_NewBool(ctx, argc >= 1 && JS_IsString(argv[0]) && parse_encoding(value_text(ctx, argv[0])).has_value());
}

JSValue buffer_byte_length(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 1) return JS_NewInt32(ctx, 0);
  if (JS_IsString(argv[0])) {
    const std::string name = encoding_argument(ctx, argc, argv, 1);
    const auto encoding = parse_encoding(name);
    if (encoding && is_character_encoding(*encoding))
      return JS_NewInt64(ctx, static_cast<int64_t>(ScriptText(ctx, argv[0]).encoded_length(*encoding)));
    const auto length = encoded_length_named(value_text(ctx, argv[0]), name);
    if (!length) throw_unknown_encoding(ctx, name);
    return JS_NewInt64(ctx, static_cast<int64_t>(*length));
  }
  const auto bytes = acquire_buffer_bytes(ctx, argv[0]);
  return JS_NewInt64(ctx, bytes ? static_cast<int64_t>(bytes->size) : 0);
}

JSValue buffer_concat(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 1 || !is_array_value(ctx, argv[0])) throw_invalid_arg_type(ctx, "Buffer.concat expects an array");
  const JSValueConst list = argv[0];
  int64_t count = 0;
  if (JS_GetLength(ctx, list, &count) < 0) throw qjs::exception(ctx);
  auto element = [&](int64_t i) { return qjs::Value::checked(ctx, JS_GetPropertyInt64(ctx, list, i)); };

  std::vector<bool> byte_source;
  uint64_t sum = 0;
  std::vector<uint8_t> scratch;
  for (int64_t i = 0; i < count; ++i) {
    const qjs::Value item = element(i);
    if (auto bytes = acquire_buffer_bytes(ctx, item.get())) {
      byte_source.push_back(true);
      sum += bytes->size;
    } else {
      if (!append_js_bytes(ctx, item.get(), &scratch)) throw_invalid_arg_type(ctx, kConcatValues);
      byte_source.push_back(false);
      sum += scratch.size();
    }
  }
  if (sum > INT32_MAX) throw_range_error(ctx, "invalid array buffer length");
  const size_t total = given(argc, argv, 1) ? size_argument(ctx, argv[1], "length") : static_cast<size_t>(sum);

  // A total above the sum leaves zeros at the end.
  struct Block {
    JSContext* ctx;
    uint8_t* data;
    ~Block() { js_free(ctx, data); }
  } out{ctx, static_cast<uint8_t*>(js_mallocz(ctx, std::max<size_t>(total, 1)))};
  if (!out.data) throw qjs::exception(ctx);
  size_t written = 0;
  for (int64_t i = 0; i < count && written < total; ++i) {
    const qjs::Value item = element(i);
    ByteSpan piece;
    std::optional<BufferBytes> bytes;
    if (byte_source[static_cast<size_t>(i)]) {
      bytes = acquire_buffer_bytes(ctx, item.get());
      if (!bytes) throw_type_error(ctx, "Buffer.concat expects stable ArrayBufferView values");
      piece = ByteSpan(bytes->data, bytes->size);
    } else {
      if (!append_js_bytes(ctx, item.get(), &scratch)) throw_invalid_arg_type(ctx, kConcatValues);
      piece = scratch;
    }
    const size_t n = std::min(total - written, piece.size());
    if (n) std::memcpy(out.data + written, piece.data(), n);
    written += n;
  }
  return new_buffer_adopting(ctx, std::exchange(out.data, nullptr), total);
}

JSValue module_is_ascii_or_utf8(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int selector) {
  if (argc < 1) throw_type_error(ctx, "A BufferSource is required");
  const BufferBytes bytes = bytes_or_throw(ctx, argv[0], "The input must be an ArrayBuffer or ArrayBufferView");
  const ByteSpan span(bytes.data, bytes.size);
  return JS_NewBool(ctx, selector == 0 ? is_ascii(span) : is_valid_utf8(span));
}

JSValue module_transcode(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  constexpr char kSource[] = "transcode source must be an ArrayBuffer or ArrayBufferView";
  if (argc < 3) throw_type_error(ctx, "transcode requires source, fromEncoding and toEncoding");
  bytes_or_throw(ctx, argv[0], kSource);
  const std::string from = value_text(ctx, argv[1]);
  const std::string to = value_text(ctx, argv[2]);
  const BufferBytes source = bytes_or_throw(ctx, argv[0], kSource);
  auto converted = transcode_buffer(ByteSpan(source.data, source.size), from, to);
  if (!converted) throw_type_error(ctx, "Unable to transcode Buffer");
  return new_buffer_object(ctx, converted->first.get(), converted->second);
}

JSValue module_atob(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 1) throw_type_error(ctx, "atob requires a value");
  const std::string text = value_text(ctx, argv[0]);
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (!(c == ' ' || (c >= '\t' && c <= '\r'))) clean.push_back(c);
  const size_t pad = clean.find('=');
  if (pad != std::string::npos) {
    const bool ok = clean.size() % 4 == 0 && pad + 2 >= clean.size() &&
                    clean.find_first_not_of('=', pad) == std::string::npos;
    if (!ok) throw_type_error(ctx, kBase64Input);
  } else if (clean.size() % 4 == 1) {
    throw_type_error(ctx, kBase64Input);
  }
  const auto bytes = encode_string(clean, BufferEncoding::Base64);
  if (!bytes) throw_type_error(ctx, kBase64Input);
  const auto decoded = decode_byte_vector(*bytes, BufferEncoding::Latin1);
  if (!decoded) throw_type_error(ctx, "Unable to decode base64 input");
  return JS_NewStringLen(ctx, decoded->data(), decoded->size());
}

JSValue module_btoa(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 1) throw_type_error(ctx, "btoa requires a value");
  const std::string text = value_text(ctx, argv[0]);
  const auto latin1 = utf8_to_latin1_strict(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!latin1) throw_type_error(ctx, "Invalid character in Latin-1 input");
  const auto encoded = decode_byte_vector(*latin1, BufferEncoding::Base64);
  return JS_NewStringLen(ctx, encoded->data(), encoded->size());
}

}  // namespace NodeCompat::Qjs::detail
