/*
 * Builds the script-facing crypto module. Native functions are gathered on one object, and a
 * builtin script called with that object and the Buffer constructor returns the finished module. A
 * typical native converts its text and count arguments, takes its byte arguments through ByteArgs,
 * calls a crypto primitive and wraps the result in a new Buffer. Incremental hashing instead keeps
 * its state in a native object that script holds between calls. Errors travel as C++ exceptions:
 * qjs::exception for one raised by the engine, standard ones for arguments refused here.
 */
#include "nodecompat/data/crypto_module.h"

#include <climits>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include "nodecompat/core/builtin_script.h"
#include "nodecompat/data/buffer_natives.h"
#include "nodecompat/data/buffer_objects.h"
#include "nodecompat/data/byte_view.h"
#include "nodecompat/data/crypto_primitives.h"
#include "engine/native_class.h"
#include "engine/qjs.h"

// Referring to this function obliges the link to include its definition; build_crypto_module calls
// it before it loads any script and stops when it returns false.
extern "C" bool nodecompat_data_vfs_linked();

namespace NodeCompat::Qjs {

namespace {

// Byte arguments of one native call. Arrays of numbers are copied first (reading their
// elements may run script, which could detach a buffer); only then are typed-array and
// ArrayBuffer bytes borrowed, so no borrowed pointer lives across script code.
class ByteArgs {
 public:
  // The value is borrowed from the caller, and the name serves only the error message.
  struct Arg {
    JSValueConst value;
    const char* name;
  };
  // Both vectors get their full size at once, so a span into owned_[i] is not left dangling by
  // later growth. The two passes count through the same list, which keeps each span at its
  // argument's position whichever pass fills it. In an HMAC call with an array as key and a typed
  // array as data, the key is copied in the first pass and the data borrowed in the second.
  ByteArgs(JSContext* ctx, std::initializer_list<Arg> args) : spans_(args.size()), owned_(args.size()) {
    size_t i = 0;
    for (const Arg& arg : args) {
      if (is_array_value(ctx, arg.value)) {
        if (!append_js_bytes(ctx, arg.value, &owned_[i])) throw qjs::exception(ctx);
        spans_[i] = owned_[i];
      }
      ++i;
    }
    i = 0;
    for (const Arg& arg : args) {
      if (!is_array_value(ctx, arg.value)) {
        std::optional<BufferBytes> bytes = acquire_buffer_bytes(ctx, arg.value);
        if (!bytes) throw std::runtime_error(std::string(arg.name) + " must be a Buffer or ArrayBufferView");
        spans_[i] = CryptoSpan(bytes->data, bytes->size);
        // Holds the ArrayBuffer for as long as this object lives, even if script's own references
        // to it go away.
        holders_.push_back(std::move(bytes->holder));
      }
      ++i;
    }
  }
  // The span is good only while this ByteArgs exists, so callers keep it in a local until the
  // primitive has returned.
  CryptoSpan operator[](size_t i) const { return spans_[i]; }

 private:
  std::vector<CryptoSpan> spans_;
  std::vector<std::vector<uint8_t>> owned_;
  std::vector<qjs::Value> holders_;
};

// A byte count or iteration count: an integer from 0 to 2^31-1. Larger values are
// refused rather than wrapped, which would turn them into other sizes.
uint32_t count_arg(JSContext* ctx, JSValueConst value, const char* name) {
  double number = 0;
  if (JS_ToFloat64(ctx, &number, value) < 0) throw qjs::exception(ctx);
  // NaN, which undefined converts to, counts as 0. The fraction is cut before the range test, so
  // 2147483647.9 is accepted as 2147483647, while 2147483648 throws.
  if (!std::isfinite(number)) number = 0;
  number = std::trunc(number);
  if (number < 0 || number > INT_MAX) {
    throw std::out_of_range(std::string("The value of \"") + name +
                            "\" is out of range. It must be >= 0 && <= 2147483647.");
  }
  return static_cast<uint32_t>(number);
}

qjs::Value buffer_of(JSContext* ctx, const CryptoBytes& bytes) {
  return qjs::Value::checked(ctx, new_buffer_object(ctx, bytes));
}

using DigestClass = qjs::NativeClass<CryptoDigestContext>;

// Script objects of this class share ownership of a CryptoDigestContext. The copy method wraps
// what self.copy() returns in a new script object, separate from the one it was called on.
void define_digest_class(qjs::Context& c) {
  DigestClass::define(c, "CryptoDigest");
  DigestClass::method(c, "update", [](CryptoDigestContext& self, qjs::Context& cx, qjs::Value data) {
    ByteArgs bytes(cx.ctx, {{data.get(), "data"}});
    self.update(bytes[0]);
  });
  DigestClass::method(c, "digest", [](CryptoDigestContext& self, qjs::Context& cx) {
    return buffer_of(cx.ctx, self.finish());
  });
  DigestClass::method(c, "copy", [](CryptoDigestContext& self, qjs::Context& cx) {
    return DigestClass::make(cx, std::shared_ptr<CryptoDigestContext>(self.copy()));
  });
}

// digest(algorithm, data): the one native that takes its arguments as (text, value).
JSValue native_digest(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  // Turning the algorithm into text can run script, so it comes before ByteArgs borrows the data.
  auto [algorithm, data] = unpack_string_value_args(ctx, argc, argv);
  ByteArgs bytes(ctx, {{data.get(), "data"}});
  // The release hands the reference to the engine, which owns a native function's return value.
  return buffer_of(ctx, crypto_digest(algorithm, bytes[0])).release();
}

JSValue native_get_hashes(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValueConst* data) {
  // The function's data keeps its own reference, so the caller gets an added one. Since it is the
  // same array each time, a change script makes to it shows in later calls.
  return JS_DupValue(ctx, data[0]);
}

template <typename F>
void add(qjs::Context& c, const qjs::Value& object, const char* name, int length, F&& f) {
  object.set(name, c.newFunction(std::forward<F>(f), name, length));
}

}  // namespace

std::pair<std::string, qjs::Value> unpack_string_value_args(JSContext* ctx, int argc, JSValueConst* argv) {
  if (argc < 2) {
    JS_ThrowTypeError(ctx, "Expected at least %lu arguments but received %d", 2UL, argc);
    throw qjs::exception(ctx);
  }
  size_t size = 0;
  const char* text = JS_ToCStringLen(ctx, &size, argv[0]);
  if (!text) throw qjs::exception(ctx);
  // Built with the explicit size, so a zero character inside the text does not cut it short; the
  // engine's copy is freed only after this one is made.
  std::string out(text, size);
  JS_FreeCString(ctx, text);
  return {std::move(out), qjs::Value::dup(ctx, argv[1])};
}

qjs::Value build_crypto_module(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return {};
  if (!nodecompat_data_vfs_linked()) throw std::runtime_error("builtin scripts are not linked");
  qjs::Context& c = *context;
  JSContext* ctx = c.ctx;
  qjs::Value native = c.newObject();
  native.set("digest", qjs::Value::checked(ctx, JS_NewCFunction(ctx, detail::guarded<native_digest>, "digest", 2)));
  add(c, native, "hmac", 3, [](qjs::Context& cx, std::string algorithm, qjs::Value key, qjs::Value data) {
    ByteArgs bytes(cx.ctx, {{key.get(), "key"}, {data.get(), "data"}});
    return buffer_of(cx.ctx, crypto_hmac(algorithm, bytes[0], bytes[1]));
  });
  add(c, native, "pbkdf2", 5,
      [](qjs::Context& cx, qjs::Value password, qjs::Value salt, qjs::Value iterations, qjs::Value keylen,
         std::string digest) {
        // Both counts are converted before any bytes are borrowed: a valueOf on either could
        // detach or resize the password's or the salt's buffer.
        const uint32_t rounds = count_arg(cx.ctx, iterations.get(), "iterations");
        const uint32_t length = count_arg(cx.ctx, keylen.get(), "keylen");
        ByteArgs bytes(cx.ctx, {{password.get(), "password"}, {salt.get(), "salt"}});
        return buffer_of(cx.ctx, crypto_pbkdf2(bytes[0], bytes[1], rounds, length, digest));
      });
  add(c, native, "random", 1, [](qjs::Context& cx, qjs::Value size) {
    return buffer_of(cx.ctx, crypto_random(count_arg(cx.ctx, size.get(), "size")));
  });
  add(c, native, "timingSafeEqual", 2, [](qjs::Context& cx, qjs::Value a, qjs::Value b) {
    ByteArgs bytes(cx.ctx, {{a.get(), "a"}, {b.get(), "b"}});
    return crypto_timing_safe_equal(bytes[0], bytes[1]);
  });
  add(c, native, "aesGcmDecrypt", 4,
      [](qjs::Context& cx, qjs::Value key, qjs::Value iv, qjs::Value ciphertext, qjs::Value tag) {
        // The order of this list fixes the indexes used below: 0 key, 1 iv, 2 ciphertext, 3 tag.
        ByteArgs bytes(cx.ctx,
                       {{key.get(), "key"}, {iv.get(), "iv"}, {ciphertext.get(), "ciphertext"}, {tag.get(), "authTag"}});
        return buffer_of(cx.ctx, crypto_aes_gcm_decrypt(bytes[0], bytes[1], bytes[2], bytes[3]));
      });
  // One array for every call. It rides on the function as engine-visible data, so the
  // collector sees the reference (a captured native reference would be invisible to it).
  qjs::Value hashes =
      qjs::Value::checked(ctx, qjs::js_traits<std::vector<std::string>>::wrap(ctx, supported_hashes()));
  // JS_NewCFunctionData takes its own reference to the array, so the local one may end with this
  // function.
  JSValue hashes_data[1] = {hashes.get()};
  native.set("getHashes", qjs::Value::checked(ctx, JS_NewCFunctionData(ctx, native_get_hashes, 0, 0, 1, hashes_data)));
  // Incremental hash and HMAC contexts behind Hash and Hmac.
  define_digest_class(c);
  add(c, native, "createHashContext", 1, [](qjs::Context& cx, std::string algorithm) {
    return DigestClass::make(cx, std::shared_ptr<CryptoDigestContext>(CryptoDigestContext::hash(algorithm)));
  });
  add(c, native, "createHmacContext", 2, [](qjs::Context& cx, std::string algorithm, qjs::Value key) {
    ByteArgs bytes(cx.ctx, {{key.get(), "key"}});
    return DigestClass::make(cx, std::shared_ptr<CryptoDigestContext>(CryptoDigestContext::hmac(algorithm, bytes[0])));
  });

  qjs::Value buffer = build_buffer_module(context)["Buffer"];
  qjs::Value fn = eval_builtin_script(ctx, "crypto");
  // JS_Call borrows its arguments; the locals `native` and `buffer` keep them alive through the
  // call, and whatever the script stores holds its own references.
  JSValueConst args[2] = {native.get(), buffer.get()};
  return qjs::Value::checked(ctx, JS_Call(ctx, fn.get(), JS_UNDEFINED, 2, args));
}

}  // namespace NodeCompat::Qjs
